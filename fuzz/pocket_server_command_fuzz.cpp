// Fuzzes the pocket server's reading of its controller's commands, as its gateway reads
// every frame: the bytes are read as a JSON object (a NUL byte, nesting beyond the limit or
// bad JSON is answered with a "pocket_error"), the command named by "command" is made and
// fills its members. Nothing faults; a rejected command's reason (a missing or unknown name
// among them) is answered in a "pocket_error" that can be written as the server writes its
// messages; an accepted "start_pocket" holds only a pocket ID that can name a memcache entry
// and ports in range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "core/pocket/pocket_dispatch_message.h"
#include "core/pocket/pocket_server_command.h"
#include "core/pocket/pocket_server_command_type.h"
#include "core/pocket/pocket_server_commands.h"
#include "fuzz/fuzz_support.h"

namespace {

// The "pocket_error" the server would send, written as the gateway writes every message.
void CheckErrorAnswer(const CBWString& strDescription) {
  json::Object objMsg;
  FUZZ_CHECK(CPocketDispatchMsg_PocketError::Create(strDescription)->ToJSON(objMsg));
  bool bWritten = true;
  try {
    (void)objMsg.GetValue().dump(1, '\t');
  } catch (const std::exception&) {
    bWritten = false;
  }
  if (!bWritten) velmora_fuzz::ShowDocument("error", std::string(strDescription.data(), strDescription.size()));
  FUZZ_CHECK(bWritten);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CPocketServerCommandType::RegisterAllTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string strText(reinterpret_cast<const char*>(data), size);
  json::Object objCommand;
  CBWString strError;
  if (!json::Object::FromText(strText, objCommand, &strError)) {
    CheckErrorAnswer(CBWString::FormatString("Invalid JSON command: %s", strError.c_str()));
    return 0;
  }
  CBWString strName;
  CBWString strReason;
  if (!JSON_GetPropValue(objCommand, "command", strName, &strReason)) {
    CheckErrorAnswer(strReason);
    return 0;
  }
  CPocketServerCommandPtr spCommand = CPocketServerCommandType::CreateCommand(strName);
  if (!spCommand) {
    CheckErrorAnswer(CBWString::FormatString("Unknown command '%s'", strName.c_str()));
    return 0;
  }
  if (!spCommand->FromJSON(objCommand, &strReason)) {
    CheckErrorAnswer(strReason);
    return 0;
  }
  if (const auto* pStart = dynamic_cast<const CPocketServerCmd_StartPocket*>(spCommand.get())) {
    const CPocketServerStartInfo& rInfo = pStart->GetStartInfo();
    FUZZ_CHECK(CPocketServerStartInfo::IsValidPocketID(rInfo.GetPocketID()));
    FUZZ_CHECK(rInfo.GetListenPort() >= 0);
    FUZZ_CHECK(rInfo.GetCWConnectData().m_nCWPort > 0);
  }
  return 0;
}
