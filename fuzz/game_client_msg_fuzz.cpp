// Fuzzes the reading of the messages between the plug-in and the game client: any bytes of
// a frame are read as JSON text and dispatched over every message type without a fault,
// and a message that was read, written back by its own writer, reads again and writes the
// very same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "core/game_messages/game_client_msg.h"
#include "fuzz/fuzz_support.h"

namespace {

class CRoundTrip {
 public:
  template <class TMsg>
  bool HandleMessage(const TMsg& msg) {
    const std::string strFirst = Write(msg);
    json::Object objAgain;
    FUZZ_CHECK(json::Object::FromText(strFirst, objAgain));
    TMsg again;
    if (!again.FromJSON(objAgain)) velmora_fuzz::ShowDocument("written", strFirst);
    FUZZ_CHECK(again.FromJSON(objAgain));
    const std::string strSecond = Write(again);
    if (strSecond != strFirst) velmora_fuzz::ShowDocument("written again", strSecond);
    FUZZ_CHECK(strSecond == strFirst);
    return true;
  }

 private:
  template <class TMsg>
  static std::string Write(const TMsg& msg) {
    json::Object obj;
    FUZZ_CHECK(msg.ToJSON(obj));
    return obj.ToText();
  }
};

// Both sides' dispatch in one: every type either side accepts.
bool Dispatch(CRoundTrip* pHandler, const CBWString& strType, const json::Object& obj) {
  return HandleMsgIfOfType<CGCMsg_Ping>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_Pong>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_ClientLaunched>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_StartPocket>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_PocketStarted>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_PocketFailed>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_PocketBlocked>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_DrawIOSurface>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_WindowResized>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_Quit>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_MouseButtonDown>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_MouseButtonUp>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_MouseMove>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_MouseScroll>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_KeyPress>(pHandler, strType, obj) ||
         HandleMsgIfOfType<CGCMsg_KeyRelease>(pHandler, strType, obj);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Object obj;
  if (!json::Object::FromText(std::string(reinterpret_cast<const char*>(data), size), obj)) return 0;
  CBWString strType;
  if (!JSON_GetPropValue(obj, "type", strType)) return 0;
  CRoundTrip handler;
  Dispatch(&handler, strType, obj);
  return 0;
}
