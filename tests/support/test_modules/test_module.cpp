// A game module for the tests. One source, compiled into several libraries that differ only
// in the entry points they export (TEST_MODULE_EXPORT_V1, TEST_MODULE_EXPORT_V2,
// TEST_MODULE_EXPORT_V2_CLEANUP). It journals every call it receives, in process and
// optionally to a file, and behaves as configured (see test_module.h).
#include "tests/support/test_modules/test_module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/extension/velmora_module_api.h"

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
  bool bInitOk = true;
  int nVersion = -1;  // -1: the interface's own default
  bool bAllSlots = true;
  std::set<std::string> setSlots;
  std::string strInitLog;
  std::vector<int> vecStatus{EXT_RUN_STATUS_RUNNING};
  int nOpPolls = 0;
  bool bOpFails = false;
  std::string strSave = "ok";
  bool bFrameImmediate = false;
  std::string strJournalFile;
};

Settings Parse(const char* szConfig);

std::mutex g_mutex;
Settings g_settings = Parse(nullptr);  // guarded by g_mutex
std::string g_strJournal;              // guarded by g_mutex
size_t g_nStatusIndex = 0;             // guarded by g_mutex

void Journal(const std::string& strLine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_strJournal += strLine + "\n";
  if (g_settings.strJournalFile.empty()) return;
  if (FILE* pFile = std::fopen(g_settings.strJournalFile.c_str(), "a")) {
    std::fprintf(pFile, "%s\n", strLine.c_str());
    std::fclose(pFile);
  }
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

std::vector<std::string> Split(const std::string& strText, char chSeparator) {
  std::vector<std::string> vecParts;
  std::stringstream stream(strText);
  std::string strPart;
  while (std::getline(stream, strPart, chSeparator))
    if (!strPart.empty()) vecParts.push_back(strPart);
  return vecParts;
}

// The settings of the environment's VELMORA_TEST_MODULE_CONFIG (for modules loaded in a
// child process, where no test can call the control export), then those of the text.
Settings Parse(const char* szConfig) {
  Settings settings;
  const char* szEnvironment = std::getenv("VELMORA_TEST_MODULE_CONFIG");
  const std::string strConfig =
      std::string(szEnvironment != nullptr ? szEnvironment : "") + ";" + (szConfig != nullptr ? szConfig : "");
  for (const std::string& strPair : Split(strConfig, ';')) {
    const size_t nEquals = strPair.find('=');
    const std::string strKey = strPair.substr(0, nEquals);
    const std::string strValue = nEquals == std::string::npos ? "" : strPair.substr(nEquals + 1);
    if (strKey == "init") settings.bInitOk = strValue != "fail";
    if (strKey == "version") settings.nVersion = std::atoi(strValue.c_str());
    if (strKey == "slots") {
      settings.bAllSlots = strValue == "all";
      if (strValue != "all" && strValue != "none")
        for (const std::string& strSlot : Split(strValue, ',')) settings.setSlots.insert(strSlot);
    }
    if (strKey == "init_log") settings.strInitLog = strValue;
    if (strKey == "status") {
      settings.vecStatus.clear();
      for (const std::string& strStatus : Split(strValue, ','))
        settings.vecStatus.push_back(std::atoi(strStatus.c_str()));
    }
    if (strKey == "op_polls") settings.nOpPolls = std::atoi(strValue.c_str());
    if (strKey == "op_result") settings.bOpFails = strValue == "failed";
    if (strKey == "save") settings.strSave = strValue;
    if (strKey == "frame") settings.bFrameImmediate = strValue == "immediate";
    if (strKey == "journal") settings.strJournalFile = strValue;
  }
  return settings;
}

// A module operation: pending for a number of polls, then finished or failed.
struct TestOperation {
  int nPollsLeft;
  bool bFails;
};

void* StartOperation(bool bFails) {
  const Settings settings = CurrentSettings();
  return new TestOperation{settings.nOpPolls, bFails || settings.bOpFails};
}

int32_t PollOperation(void* pvOperation) {
  auto* pOperation = static_cast<TestOperation*>(pvOperation);
  if (pOperation == nullptr) return EXT_OPER_STATUS_FAILED;
  if (pOperation->nPollsLeft > 0) {
    --pOperation->nPollsLeft;
    return EXT_OPER_STATUS_PENDING;
  }
  return pOperation->bFails ? EXT_OPER_STATUS_FAILED : EXT_OPER_STATUS_FINISHED;
}

bool FinishOperation(void* pvOperation) {
  delete static_cast<TestOperation*>(pvOperation);
  return pvOperation != nullptr;
}

int32_t NextStatus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::vector<int>& vecStatus = g_settings.vecStatus;
  if (vecStatus.empty()) return EXT_RUN_STATUS_RUNNING;
  const int nStatus = vecStatus[std::min(g_nStatusIndex, vecStatus.size() - 1)];
  ++g_nStatusIndex;
  return nStatus;
}

// What a slot answers by its kind: operations start, statuses progress, the rest succeed.
template <typename R>
R SlotResult(const char* szName) {
  const std::string strName = szName;
  if constexpr (std::is_same_v<R, void*>) {
    if (strName.find("_Save") != std::string::npos) {
      const std::string strSave = CurrentSettings().strSave;
      return strSave == "none" ? nullptr : StartOperation(strSave == "fail");
    }
    return StartOperation(false);
  } else if constexpr (std::is_same_v<R, bool>) {
    return true;
  } else if constexpr (std::is_same_v<R, int32_t>) {
    return NextStatus();
  } else {
    return R{};  // strings: none
  }
}

template <typename F>
struct ResultOfT;
template <typename R, typename... A>
struct ResultOfT<R (*)(A...)> {
  using type = R;
};
template <typename F>
using ResultOf = typename ResultOfT<F>::type;

bool Wants(const Settings& settings, const char* szSlot) {
  return settings.bAllSlots || settings.setSlots.count(szSlot) != 0;
}

// A slot that journals its name and answers by its kind.
#define TEST_SLOT(pTable, field)                                     \
  if (Wants(settings, #field))                                       \
  pTable->field = [](auto...) -> ResultOf<decltype(pTable->field)> { \
    Journal(#field);                                                 \
    return SlotResult<ResultOf<decltype(pTable->field)>>(#field);    \
  }

// Operation slots with their own behaviour.
#define TEST_OPERATION_SLOTS(pTable, prefix)                                 \
  if (Wants(settings, #prefix "_GetOperationStatus"))                        \
    pTable->prefix##_GetOperationStatus = [](void* pvOperation) -> int32_t { \
      Journal(#prefix "_GetOperationStatus");                                \
      return PollOperation(pvOperation);                                     \
    };                                                                       \
  if (Wants(settings, #prefix "_FinishOperation"))                           \
  pTable->prefix##_FinishOperation = [](void* pvOperation) -> bool {         \
    Journal(#prefix "_FinishOperation");                                     \
    return FinishOperation(pvOperation);                                     \
  }

[[maybe_unused]] void FillTable(const Settings& settings, VLExtensionFuncs* pFuncs) {
  TEST_OPERATION_SLOTS(pFuncs, VX);
  TEST_SLOT(pFuncs, VX_StartClient);
  TEST_SLOT(pFuncs, VX_StopClient);
  TEST_SLOT(pFuncs, VX_DestroyClient);
  TEST_SLOT(pFuncs, VX_GetClientStatus);
  TEST_SLOT(pFuncs, VX_GetClientData);
  TEST_SLOT(pFuncs, VX_GetClientAttrValue);
  TEST_SLOT(pFuncs, VX_SetClientResolution);
  TEST_SLOT(pFuncs, VX_SetClientAttrValue);
  TEST_SLOT(pFuncs, VX_StartServer);
  TEST_SLOT(pFuncs, VX_StopServer);
  TEST_SLOT(pFuncs, VX_DestroyServer);
  TEST_SLOT(pFuncs, VX_GetServerStatus);
  TEST_SLOT(pFuncs, VX_GetServerData);
  TEST_SLOT(pFuncs, VX_GetServerAttrValue);
  TEST_SLOT(pFuncs, VX_GetUserAttrValue);
  TEST_SLOT(pFuncs, VX_Join);
  TEST_SLOT(pFuncs, VX_Leave);
  TEST_SLOT(pFuncs, VX_Save);
  TEST_SLOT(pFuncs, VX_GetSaveResults);
  TEST_SLOT(pFuncs, VX_SetServerAttrValue);
  TEST_SLOT(pFuncs, VX_SetUserAttrValue);
  TEST_SLOT(pFuncs, VX_NotifySaveFinished);
  TEST_SLOT(pFuncs, VX_StartClientV3);
  TEST_SLOT(pFuncs, VX_SetClientResolutionV3);
  TEST_SLOT(pFuncs, VX_GetClientDataV4);
  TEST_SLOT(pFuncs, VX_GetClientAttrValueV4);
  TEST_SLOT(pFuncs, VX_GetServerDataV4);
  TEST_SLOT(pFuncs, VX_GetServerAttrValueV4);
  TEST_SLOT(pFuncs, VX_GetUserAttrValueV4);
  TEST_SLOT(pFuncs, VX_SetPocketIdV5);
  TEST_SLOT(pFuncs, VX_GetPocketIdV5);
  TEST_SLOT(pFuncs, VX_GetSaveResultsV6);
  TEST_SLOT(pFuncs, VX_GetServerDataV7);
  TEST_SLOT(pFuncs, VX_StartClientV8);
  TEST_SLOT(pFuncs, VX_StartServerV8);
}

[[maybe_unused]] void FillTable(const Settings& settings, VL2ExtensionFuncs* pFuncs) {
  TEST_OPERATION_SLOTS(pFuncs, VX2);
  TEST_SLOT(pFuncs, VX2_StartClient);
  TEST_SLOT(pFuncs, VX2_StopClient);
  TEST_SLOT(pFuncs, VX2_DestroyClient);
  TEST_SLOT(pFuncs, VX2_GetClientStatus);
  TEST_SLOT(pFuncs, VX2_GetClientData);
  TEST_SLOT(pFuncs, VX2_GetClientAttrValue);
  TEST_SLOT(pFuncs, VX2_SetClientResolution);
  TEST_SLOT(pFuncs, VX2_SetClientAttrValue);
  TEST_SLOT(pFuncs, VX2_StopServer);
  TEST_SLOT(pFuncs, VX2_DestroyServer);
  TEST_SLOT(pFuncs, VX2_GetServerStatus);
  TEST_SLOT(pFuncs, VX2_GetServerData);
  TEST_SLOT(pFuncs, VX2_GetServerAttrValue);
  TEST_SLOT(pFuncs, VX2_GetUserAttrValue);
  TEST_SLOT(pFuncs, VX2_Join);
  TEST_SLOT(pFuncs, VX2_Leave);
  TEST_SLOT(pFuncs, VX2_Save);
  TEST_SLOT(pFuncs, VX2_SetServerAttrValue);
  TEST_SLOT(pFuncs, VX2_SetUserAttrValue);
  TEST_SLOT(pFuncs, VX2_NotifySaveFinished);
  TEST_SLOT(pFuncs, VX2_SetPocketId);
  TEST_SLOT(pFuncs, VX2_GetPocketId);
  TEST_SLOT(pFuncs, VX2_GetSaveResults);
  TEST_SLOT(pFuncs, VX2_StartServer);
  TEST_SLOT(pFuncs, VX2_HandleInputEvent);
  TEST_SLOT(pFuncs, VX2_StartHeadlessClient);
  if (Wants(settings, "VX2_SetFrameRenderedCallbackV7"))
    pFuncs->VX2_SetFrameRenderedCallbackV7 = [](VX2Client, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback,
                                                void* pvUser) -> bool {
      Journal("VX2_SetFrameRenderedCallbackV7");
      if (CurrentSettings().bFrameImmediate && pfCallback != nullptr) pfCallback(pvUser, nullptr);
      return true;
    };
}

// The module table as the module finds it: its size and whether all else is zero.
template <typename TTable>
std::string DescribeTable(const TTable* pTable) {
  const auto* pBytes = reinterpret_cast<const unsigned char*>(pTable);
  bool bZero = pTable->m_version == 0;
  for (size_t i = 8; i < sizeof(TTable); ++i) bZero = bZero && pBytes[i] == 0;
  return " size=" + std::to_string(pTable->m_size) + " zeroed=" + (bZero ? "1" : "0");
}

template <typename THost, typename TModule>
bool Init(const char* szName, THost* pHost, TModule* pModule, int nDefaultVersion) {
  const Settings settings = CurrentSettings();
  Journal(std::string(szName) + DescribeTable(pModule) + " host_size=" + std::to_string(pHost->m_size) +
          " host_version=" + std::to_string(pHost->m_version));
  if (!settings.bInitOk) return false;
  FillTable(settings, pModule);
  pModule->m_version = static_cast<uint32_t>(settings.nVersion >= 0 ? settings.nVersion : nDefaultVersion);
  return true;
}

}  // namespace

TEST_MODULE_EXPORT void VXTest_Configure(const char* szConfig) {
  Settings settings = Parse(szConfig);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = std::move(settings);
  g_strJournal.clear();
  g_nStatusIndex = 0;
}

TEST_MODULE_EXPORT size_t VXTest_CopyJournal(char* pBuffer, size_t nSize) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (pBuffer != nullptr && nSize > 0) {
    const size_t nCopy = std::min(nSize - 1, g_strJournal.size());
    std::memcpy(pBuffer, g_strJournal.data(), nCopy);
    pBuffer[nCopy] = '\0';
  }
  return g_strJournal.size();
}

#ifdef TEST_MODULE_EXPORT_V2
TEST_MODULE_EXPORT bool VX2_Init(VL2VelmoraFuncs* pVLFuncs, VL2ExtensionFuncs* pVXFuncs) {
  if (!Init("VX2_Init", pVLFuncs, pVXFuncs, 9)) return false;
  const std::string strInitLog = CurrentSettings().strInitLog;
  if (!strInitLog.empty())
    pVLFuncs->VL2_Log(pVLFuncs->m_pvContext, 7, "VX2_Init", __FILE__, __LINE__, strInitLog.c_str());
  return true;
}
#endif

#ifdef TEST_MODULE_EXPORT_V2_CLEANUP
TEST_MODULE_EXPORT void VX2_Cleanup() { Journal("VX2_Cleanup"); }
#endif

#ifdef TEST_MODULE_EXPORT_V1
TEST_MODULE_EXPORT bool VX_Init(VLVelmoraFuncs* pVLFuncs, VLExtensionFuncs* pVXFuncs) {
  return Init("VX_Init", pVLFuncs, pVXFuncs, 8);
}

TEST_MODULE_EXPORT void VX_Cleanup() { Journal("VX_Cleanup"); }
#endif
