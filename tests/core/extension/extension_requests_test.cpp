// The request callbacks of the extension host against a pocket of the test's own: it runs
// its operations on a real operation queue and records what the callbacks hand it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/util/velmora_operation.h"
#include "core/extension/extension.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// An operation that notes its deletion.
class CTestOperation : public CVelmoraOperation {
 public:
  // The counter isn't owned and must outlive the operation; null switches the counting off.
  explicit CTestOperation(std::atomic<int>* pnDeleted) : m_pnDeleted(pnDeleted) {}
  bool Perform() override {
    MarkFinished();
    return true;
  }

 protected:
  // Protected, so tests can't delete an operation directly and have to give it back through the
  // host.
  ~CTestOperation() override {
    if (m_pnDeleted != nullptr) ++*m_pnDeleted;
  }

 private:
  std::atomic<int>* m_pnDeleted;
};

struct SaveCall {
  PlayableType eType;
  std::string strName;
  std::string strDesc;
  int nSaveID;
  int nAutoSaveLimit;
  // Compares all five fields, so one EXPECT_EQ checks a whole call.
  bool operator==(const SaveCall&) const = default;
};

class CTestPocket : public CExtPocket {
 public:
  // False leaves the queue null, which makes queueing a quit operation fail.
  explicit CTestPocket(bool bWithQueue = true) {
    if (bWithQueue) m_spQueue = CVelmoraOperationQueue::Create();
  }

  CVelmoraOperationQueuePtr GetOperationQueue() override { return m_spQueue; }

  CVelmoraOperation* CreateQuitOperation() override { return new CQuit(this); }

  // Records the call and answers with an operation that isn't put on the queue, so it stays
  // pending until the test finishes it.
  CVelmoraOperation* SaveServer(PlayableType eSaveType, const CBWString& strSaveName, const CBWString& strSaveDesc,
                                int nSaveID, int nAutoSaveLimit) override {
    m_vecSaves.push_back({eSaveType, strSaveName.c_str(), strSaveDesc.c_str(), nSaveID, nAutoSaveLimit});
    return new CTestOperation(&m_nOperationsDeleted);
  }

  bool SuspendServer(const ExtDateTime* pResumeTime) override {
    // Copied into an optional: the caller's time may be gone when the test looks, and an absent
    // time stays different from a given one.
    m_vecSuspends.push_back(pResumeTime != nullptr ? std::optional<ExtDateTime>(*pResumeTime) : std::nullopt);
    return m_bAnswer;
  }
  bool SetClientExitCode(int nCode) override { return Code("client exit", nCode); }
  bool SetClientFailErrorCode(int nCode) override { return Code("client fail", nCode); }
  bool SetServerExitCode(int nCode) override { return Code("server exit", nCode); }
  bool SetServerFailErrorCode(int nCode) override { return Code("server fail", nCode); }

  // Waits (bounded) until the queue has performed n quit operations.
  bool WaitForQuits(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before waiting, so quits performed before this call count too. When
    // the bound runs out the result is false instead of a hung test.
    return m_cvQuit.wait_for(lock, velmora_test::HangBound(std::chrono::seconds(10)), [&] { return m_nQuits >= n; });
  }

  // What SuspendServer and the four code setters answer; SaveServer doesn't use it.
  bool m_bAnswer = true;
  std::vector<SaveCall> m_vecSaves;
  std::vector<std::optional<ExtDateTime>> m_vecSuspends;
  std::vector<std::string> m_vecCodes;
  // Atomic because the queue's worker may delete a quit operation while the test's thread reads
  // the count.
  std::atomic<int> m_nOperationsDeleted{0};

 private:
  // Counts itself in its pocket when performed. It holds the pocket by plain pointer, so the
  // pocket has to outlive it.
  class CQuit : public CVelmoraOperation {
   public:
    explicit CQuit(CTestPocket* pPocket) : m_pPocket(pPocket) {}
    bool Perform() override {
      {
        // The inner block frees the mutex before notify_all, so the woken waiter can take it at
        // once.
        std::lock_guard<std::mutex> lock(m_pPocket->m_mutex);
        ++m_pPocket->m_nQuits;
      }
      m_pPocket->m_cvQuit.notify_all();
      MarkFinished();
      return true;
    }

   protected:
    ~CQuit() override { ++m_pPocket->m_nOperationsDeleted; }

   private:
    CTestPocket* m_pPocket;
  };

  // The four kinds share one list, so a test can check their order as well: SetServerExitCode(3)
  // adds "server exit 3".
  bool Code(const std::string& strKind, int nCode) {
    m_vecCodes.push_back(strKind + " " + std::to_string(nCode));
    return m_bAnswer;
  }

  std::mutex m_mutex;
  std::condition_variable m_cvQuit;
  int m_nQuits = 0;  // guarded by m_mutex
  // Last, so its worker has ended before anything its operations touch goes away.
  CVelmoraOperationQueuePtr m_spQueue;
};

class ExtensionRequestsTest : public ::testing::Test {
 protected:
  CTestPocket m_pocket;
  ExtHandle m_handle{&m_pocket, nullptr};
  // A handle that exists but leads to no pocket, a case apart from a null handle.
  ExtHandle m_noPocket{nullptr, nullptr};
  LogCapture m_log;
};

TEST_F(ExtensionRequestsTest, HandlesLeadBackToTheirPocket) {
  EXPECT_EQ(CExtension::Helper_GetClientPocket(&m_handle), &m_pocket);
  EXPECT_EQ(CExtension::Helper_GetServerPocket(&m_handle), &m_pocket);
  EXPECT_EQ(CExtension::HelperVL2_GetClientPocket(&m_handle), &m_pocket);
  EXPECT_EQ(CExtension::HelperVL2_GetServerPocket(&m_handle), &m_pocket);
  // The report names the parameter, which tells a client look-up from a server one.
  EXPECT_EQ(CExtension::Helper_GetClientPocket(nullptr), nullptr);
  EXPECT_TRUE(m_log.Contains("Handed in NULL pClient"));
  EXPECT_EQ(CExtension::HelperVL2_GetServerPocket(nullptr), nullptr);
  EXPECT_TRUE(m_log.Contains("Handed in NULL pServer"));
}

// What each save callback asks of the pocket; names and descriptions "name" and "desc",
// auto-save limit 5 and save ID 42 wherever the callback takes them.
TEST_F(ExtensionRequestsTest, SaveRequestsMapToThePocketsSave) {
  // The VL_ callbacks take wide strings and the VL2_ ones narrow strings; the pocket is expected
  // to get the same text from both.
  const std::wstring strName = L"name";
  const std::wstring strDesc = L"desc";
  void* pvServer = &m_handle;
  struct Case {
    const char* szCallback;
    std::function<void*()> fnCall;
    SaveCall expected;
  };
  // Where a callback lacks a parameter the pocket gets a default: ID -1, limit 0 or an empty
  // description. The auto-save callbacks take the limit before the ID and SaveServer the other way
  // round, so 5, 42 in the call becomes 42, 5 in the record.
  const std::vector<Case> vecCases = {
      {"VL_RequestSave",
       [&] { return CExtension::VL_RequestSave(nullptr, pvServer, strName.c_str()); },
       {PLAYABLE_TYPE_SAVE, "name", "", -1, 0}},
      {"VL_RequestSaveWithID",
       [&] { return CExtension::VL_RequestSaveWithID(nullptr, pvServer, strName.c_str(), 42); },
       {PLAYABLE_TYPE_SAVE, "name", "", 42, 0}},
      {"VL_RequestAutoSaveWithID",
       [&] { return CExtension::VL_RequestAutoSaveWithID(nullptr, pvServer, strName.c_str(), 5, 42); },
       {PLAYABLE_TYPE_AUTO_SAVE, "name", "", 42, 5}},
      {"VL_RequestSaveV4",
       [&] { return CExtension::VL_RequestSaveV4(nullptr, pvServer, strName.c_str(), strDesc.c_str(), 42); },
       {PLAYABLE_TYPE_SAVE, "name", "desc", 42, 0}},
      {"VL_RequestAutoSaveV4",
       [&] { return CExtension::VL_RequestAutoSaveV4(nullptr, pvServer, strName.c_str(), strDesc.c_str(), 5, 42); },
       {PLAYABLE_TYPE_AUTO_SAVE, "name", "desc", 42, 5}},
      {"VL2_RequestSave",
       [&] { return CExtension::VL2_RequestSave(nullptr, pvServer, "name", "desc", 42); },
       {PLAYABLE_TYPE_SAVE, "name", "desc", 42, 0}},
      {"VL2_RequestSaveWithID",
       [&] { return CExtension::VL2_RequestSaveWithID(nullptr, pvServer, "name", 42); },
       {PLAYABLE_TYPE_SAVE, "name", "", 42, 0}},
      {"VL2_RequestAutoSaveWithID",
       [&] { return CExtension::VL2_RequestAutoSaveWithID(nullptr, pvServer, "name", 5, 42); },
       {PLAYABLE_TYPE_AUTO_SAVE, "name", "", 42, 5}},
      {"VL2_RequestAutoSave",
       [&] { return CExtension::VL2_RequestAutoSave(nullptr, pvServer, "name", "desc", 5, 42); },
       {PLAYABLE_TYPE_AUTO_SAVE, "name", "desc", 42, 5}},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.szCallback);
    // Cleared so that element 0 is this row's call.
    m_pocket.m_vecSaves.clear();
    void* pvOperation = c.fnCall();
    ASSERT_NE(pvOperation, nullptr);
    ASSERT_EQ(m_pocket.m_vecSaves.size(), 1u);
    EXPECT_EQ(m_pocket.m_vecSaves[0], c.expected);
    // The module polls the host operation and gives it back once.
    EXPECT_EQ(CExtension::VL2_GetOperationStatus(nullptr, pvOperation), EXT_OPER_STATUS_PENDING);
    // The count runs on over the rows, so it is compared with its value just before the operation
    // is given back.
    const int nDeleted = m_pocket.m_nOperationsDeleted;
    // The VL2_ calls also serve operations that came from a VL_ callback, as both hand out the
    // same kind of host operation.
    EXPECT_TRUE(CExtension::VL2_FinishOperation(nullptr, pvOperation));
    EXPECT_EQ(m_pocket.m_nOperationsDeleted, nDeleted + 1);
  }
}

// Rows with several bad arguments fix the order of the checks: a null server is reported before
// the null name, and a null name before the null description.
TEST_F(ExtensionRequestsTest, SaveRequestsCheckPocketThenNameThenDescription) {
  struct Case {
    const char* szName;
    std::function<void*()> fnCall;
    const char* szReport;
    // An empty text means there is no report to rule out.
    const char* szNotReported;
  };
  const std::vector<Case> vecCases = {
      {"null server", [] { return CExtension::VL2_RequestSave(nullptr, nullptr, nullptr, nullptr, 1); },
       "pPocket is NULL", "Handed in NULL szSaveName"},
      {"no pocket", [&] { return CExtension::VL_RequestSave(nullptr, &m_noPocket, L"n"); }, "pPocket is NULL", ""},
      {"null name and description",
       [&] { return CExtension::VL2_RequestAutoSave(nullptr, &m_handle, nullptr, nullptr, 5, 42); },
       "Handed in NULL szSaveName", "Handed in NULL szSaveDesc"},
      {"null description", [&] { return CExtension::VL_RequestSaveV4(nullptr, &m_handle, L"n", nullptr, 42); },
       "Handed in NULL szSaveDesc", ""},
      {"null name, no description",
       [&] { return CExtension::VL_RequestAutoSaveWithID(nullptr, &m_handle, nullptr, 5, 42); },
       "Handed in NULL szSaveName", ""},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.szName);
    // Clearing keeps a report from an earlier row from satisfying this one.
    m_log.Clear();
    EXPECT_EQ(c.fnCall(), nullptr);
    EXPECT_TRUE(m_log.Contains(c.szReport));
    if (*c.szNotReported != '\0') {
      EXPECT_FALSE(m_log.Contains(c.szNotReported));
    }
  }
  // Three of the rows use a handle with a live pocket, so this shows that the refusal comes before
  // SaveServer.
  EXPECT_TRUE(m_pocket.m_vecSaves.empty());
}

TEST_F(ExtensionRequestsTest, HostOperationStatusAndFinish) {
  EXPECT_EQ(CExtension::VL_GetOperationStatus(nullptr, nullptr), EXT_OPER_STATUS_FAILED);
  EXPECT_TRUE(m_log.Contains("Handed in NULL pvOperation"));
  EXPECT_FALSE(CExtension::VL_FinishOperation(nullptr, nullptr));

  std::atomic<int> nDeleted{0};
  // Ownership passes to the host in the FinishOperation calls below, so the test doesn't delete
  // either operation.
  auto* pFinished = new CTestOperation(&nDeleted);
  pFinished->MarkFinished();
  auto* pFailed = new CTestOperation(&nDeleted);
  pFailed->MarkFailed();
  EXPECT_EQ(CExtension::VL_GetOperationStatus(nullptr, pFinished), EXT_OPER_STATUS_FINISHED);
  EXPECT_EQ(CExtension::VL2_GetOperationStatus(nullptr, pFailed), EXT_OPER_STATUS_FAILED);
  EXPECT_TRUE(CExtension::VL_FinishOperation(nullptr, pFinished));
  // Finishing means giving the operation back: it succeeds, and deletes the operation, even when
  // the operation itself failed.
  EXPECT_TRUE(CExtension::VL2_FinishOperation(nullptr, pFailed));
  EXPECT_EQ(nDeleted, 2);
}

TEST_F(ExtensionRequestsTest, StopAnnouncementsQueueQuitOperations) {
  EXPECT_TRUE(CExtension::VL2_NotifyServerWantsToStop(nullptr, &m_handle));
  EXPECT_TRUE(CExtension::VL_NotifyClientWantsToStop(nullptr, &m_handle));
  // The quits are performed on the queue's worker, so the test has to wait for them rather than
  // read the count.
  EXPECT_TRUE(m_pocket.WaitForQuits(2));

  // Interface 1 takes the server's pocket the client's way.
  EXPECT_FALSE(CExtension::VL_NotifyServerWantsToStop(nullptr, nullptr));
  EXPECT_TRUE(m_log.Contains("Handed in NULL pClient"));
  EXPECT_TRUE(m_log.Contains("pPocket is NULL"));
  EXPECT_FALSE(CExtension::VL2_NotifyClientWantsToStop(nullptr, &m_noPocket));
}

TEST_F(ExtensionRequestsTest, AQuitOperationThatCannotBeQueuedIsDeleted) {
  CTestPocket objNoQueue(false);
  ExtHandle handle{&objNoQueue, nullptr};
  EXPECT_FALSE(CExtension::VL2_NotifyClientWantsToStop(nullptr, &handle));
  EXPECT_TRUE(m_log.Contains("Handed in NULL spQueue"));
  EXPECT_TRUE(m_log.Contains(
      "Call Helper_QueueAndForgetOperation(pPocket->GetOperationQueue(), new CPocketOperQuit(pPocket)) failed"));
  // With no queue to take the operation over, the host has to delete it itself; one deletion shows
  // that it wasn't leaked.
  EXPECT_EQ(objNoQueue.m_nOperationsDeleted, 1);

  // The opposite case: a real queue but no operation.
  EXPECT_FALSE(CExtension::Helper_QueueAndForgetOperation(CVelmoraOperationQueue::Create(), nullptr));
  EXPECT_TRUE(m_log.Contains("Handed in NULL pOperation"));
}

TEST_F(ExtensionRequestsTest, SuspendRequestsCopyTheResumeTime) {
  VX2DateTime objTime{2027, 2, 28, 23, 59, 30};
  // Both interfaces take the same time type, and null stands for no resume time.
  EXPECT_TRUE(CExtension::VL2_SuspendPocket(nullptr, &m_handle, &objTime));
  EXPECT_TRUE(CExtension::VL_SuspendPocketV5(nullptr, &m_handle, nullptr));
  ASSERT_EQ(m_pocket.m_vecSuspends.size(), 2u);
  ASSERT_TRUE(m_pocket.m_vecSuspends[0].has_value());
  const ExtDateTime& rTime = *m_pocket.m_vecSuspends[0];
  // The six values differ from one another, so swapped fields would show.
  EXPECT_EQ(
      std::vector<int>({rTime.m_nYear, rTime.m_nMonth, rTime.m_nDay, rTime.m_nHour, rTime.m_nMinute, rTime.m_nSecond}),
      std::vector<int>({2027, 2, 28, 23, 59, 30}));
  EXPECT_FALSE(m_pocket.m_vecSuspends[1].has_value());

  // From here the pocket refuses, and the callbacks must pass its answer on.
  m_pocket.m_bAnswer = false;
  EXPECT_FALSE(CExtension::VL_SuspendPocketV5(nullptr, &m_handle, &objTime));
  EXPECT_TRUE(m_log.Contains("Call pPocket->SuspendServer(&objDateTime) failed"));
  EXPECT_FALSE(CExtension::VL2_SuspendPocket(nullptr, &m_handle, nullptr));
  // GCC's NULL macro expands to __null, and the logged call text holds the expansion, so another
  // compiler's spelling could differ.
  EXPECT_TRUE(m_log.Contains("Call pPocket->SuspendServer(__null) failed"));
  EXPECT_FALSE(CExtension::VL2_SuspendPocket(nullptr, &m_noPocket, nullptr));
  // Two accepted and two refused calls reached the pocket; the one without a pocket did not.
  EXPECT_EQ(m_pocket.m_vecSuspends.size(), 4u);
}

TEST_F(ExtensionRequestsTest, ExitAndFailureCodesGoToThePocket) {
  // Each setter gets a code of its own, so a callback wired to the wrong setter, or a lost sign,
  // shows up in the list.
  EXPECT_TRUE(CExtension::VL2_SetClientExitCode(nullptr, &m_handle, 1));
  EXPECT_TRUE(CExtension::VL2_SetClientFailErrorCode(nullptr, &m_handle, 2));
  EXPECT_TRUE(CExtension::VL2_SetServerExitCode(nullptr, &m_handle, 3));
  m_pocket.m_bAnswer = false;
  EXPECT_FALSE(CExtension::VL2_SetServerFailErrorCode(nullptr, &m_handle, -4));
  // The refused fourth call is listed as well, since the pocket notes the code before answering.
  EXPECT_EQ(m_pocket.m_vecCodes,
            std::vector<std::string>({"client exit 1", "client fail 2", "server exit 3", "server fail -4"}));

  m_log.Clear();
  EXPECT_FALSE(CExtension::VL2_SetServerExitCode(nullptr, &m_noPocket, 1));
  EXPECT_TRUE(m_log.Contains("pPocket is NULL"));
  EXPECT_EQ(m_pocket.m_vecCodes.size(), 4u);
}

TEST_F(ExtensionRequestsTest, SaveNameLookUpIsNotProvided) {
  // Null comes back with a usable pocket as well as without one.
  EXPECT_EQ(CExtension::VL2_LookupSaveNames(nullptr, &m_handle), nullptr);
  EXPECT_EQ(CExtension::VL_LookupSaveNames(nullptr, nullptr), nullptr);
  EXPECT_TRUE(m_log.Contains("pPocket is NULL"));
  // 7 is just a starting value that the failing call must leave as it is.
  size_t nCount = 7;
  VX2Char** arrNames = nullptr;
  VX2Char*** parrNames = &arrNames;
  EXPECT_FALSE(CExtension::VL2_GetLookupSaveNamesResults(nullptr, nullptr, &nCount, parrNames));
  EXPECT_EQ(nCount, 7u);
}

// Module lines reach the outputs unchanged, whatever their level; without a logger the
// callback says so.
TEST(ExtensionLogTest, ModuleLinesReachTheLogWithTheirOwnLevelAndPlace) {
  // Has to run before the LogCapture below exists, as this call is the case without a logger.
  EXPECT_FALSE(CExtension::VL2_Log(nullptr, 1, "Fn", "game.c", 12, "before the logger"));
  LogCapture log;
  // The percent signs show that the module's text is passed on as data and not used as a format
  // string.
  EXPECT_TRUE(CExtension::VL2_Log(nullptr, 20, "GameTick", "game.c", 99, "100% done %s"));
  const std::vector<velmora_test::CapturedLine> vecLines = log.Lines();
  ASSERT_EQ(vecLines.size(), 1u);
  EXPECT_EQ(vecLines[0].source, "Velmora Extension");
  EXPECT_EQ(vecLines[0].level, 20);
  EXPECT_EQ(vecLines[0].function, "GameTick");
  EXPECT_EQ(vecLines[0].file, "game.c");
  EXPECT_EQ(vecLines[0].line, 99);
  EXPECT_EQ(vecLines[0].message, "100% done %s");
}

}  // namespace
