#include "common/util/velmora_operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/util/concurrent_queue.h"
#include "common/util/velmora_oper_stop_queue.h"
#include "common/util/velmora_operation.h"
#include "tests/support/log_capture.h"

namespace {

// Counts how often it is performed and finishes on a chosen step; records deletion and,
// when given, the order of steps across operations.
class StepOperation : public CVelmoraOperation {
 public:
  StepOperation(int nFinishOnStep, std::atomic<int>* pDeleted, std::vector<std::string>* pLog = nullptr,
                std::string strName = "")
      : m_nFinishOnStep(nFinishOnStep), m_pDeleted(pDeleted), m_pLog(pLog), m_strName(std::move(strName)) {}

  bool Perform() override {
    const int nStep = ++m_nPerformed;
    if (m_pLog != nullptr) m_pLog->push_back(m_strName + std::to_string(nStep));
    if (m_nFinishOnStep < 0 && nStep == -m_nFinishOnStep) return false;  // fails on that step
    if (nStep == m_nFinishOnStep) MarkFinished();
    return true;
  }
  int Performed() const { return m_nPerformed; }

 protected:
  ~StepOperation() override { ++*m_pDeleted; }

 private:
  const int m_nFinishOnStep;
  std::atomic<int>* m_pDeleted;
  std::vector<std::string>* m_pLog;
  const std::string m_strName;
  std::atomic<int> m_nPerformed{0};
};

// Tells when it is performed, then waits until the test lets it go on.
class GateOperation : public CVelmoraOperation {
 public:
  explicit GateOperation(std::atomic<int>* pDeleted) : m_pDeleted(pDeleted) {}
  bool Perform() override {
    m_started.set_value();
    m_go.get_future().wait();
    MarkFinished();
    return true;
  }
  void WaitStarted() { m_startedFuture.wait(); }
  void Go() { m_go.set_value(); }

 protected:
  ~GateOperation() override { ++*m_pDeleted; }

 private:
  std::atomic<int>* m_pDeleted;
  std::promise<void> m_started;
  std::future<void> m_startedFuture = m_started.get_future();
  std::promise<void> m_go;
};

// Performs until the queue performing it is told to stop (asked as a long step asks, without
// a pointer to its queue), then returns unfinished.
class UntilStoppedOperation : public CVelmoraOperation {
 public:
  explicit UntilStoppedOperation(std::atomic<int>* pDeleted) : m_pDeleted(pDeleted) {}
  bool Perform() override {
    m_started.count_down();
    while (!CVelmoraOperationQueue::IsPerformingQueueStopping()) std::this_thread::yield();
    return true;
  }
  std::latch m_started{1};

 protected:
  ~UntilStoppedOperation() override { ++*m_pDeleted; }

 private:
  std::atomic<int>* m_pDeleted;
};

// Holds a reference to its queue until its step, which tries to end the queue and then lets
// the reference go.
class LetsGoOfItsQueueOperation : public CVelmoraOperation {
 public:
  LetsGoOfItsQueueOperation(CVelmoraOperationQueuePtr spQueue, std::atomic<int>* pDeleted)
      : m_spQueue(std::move(spQueue)), m_pDeleted(pDeleted) {}
  bool Perform() override {
    m_bEndedFromItsStep = m_spQueue->End();
    m_spQueue.reset();
    MarkFinished();
    return true;
  }
  bool EndedFromItsStep() const { return m_bEndedFromItsStep.load(); }

 protected:
  ~LetsGoOfItsQueueOperation() override { ++*m_pDeleted; }

 private:
  CVelmoraOperationQueuePtr m_spQueue;
  std::atomic<int>* m_pDeleted;
  std::atomic<bool> m_bEndedFromItsStep{true};
};

// Waits for something the worker does; CTest's time-out ends a test whose wait never ends.
template <class Condition>
void WaitUntil(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(VelmoraOperationQueueTest, OperationFinishingOnItsThirdStep) {
  for (bool bReleaseFirst : {true, false}) {
    SCOPED_TRACE(bReleaseFirst ? "released while queued" : "released after finishing");
    std::atomic<int> nDeleted{0};
    CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
    auto* pGate = new GateOperation(&nDeleted);
    ASSERT_TRUE(spQueue->QueueOperation(pGate));
    pGate->WaitStarted();  // the worker is busy: the next operation stays queued for now

    auto* pOperation = new StepOperation(3, &nDeleted);
    ASSERT_TRUE(spQueue->QueueOperation(pOperation));
    if (bReleaseFirst) {
      pOperation->Release();
      EXPECT_EQ(nDeleted, 0);  // still queued: the queue keeps it
      pGate->Go();
      pGate->Release();
      WaitUntil([&] { return nDeleted == 2; });
      continue;
    }
    pGate->Go();
    pGate->Release();
    WaitUntil([&] { return pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_RUNNING && nDeleted == 1; });
    EXPECT_EQ(pOperation->GetStatus(), CVelmoraOperation::OPER_STATUS_FINISHED);
    EXPECT_EQ(pOperation->Performed(), 3);
    EXPECT_EQ(nDeleted, 1);  // only the gate: the creator has not released yet
    pOperation->Release();
    WaitUntil([&] { return nDeleted == 2; });
  }
}

// An operation that only waits does not spin the worker: a round that ends nothing pauses.
// Spinning would perform it hundreds of thousands of times in the 300 ms; pausing about
// 1 ms per round allows a few hundred.
TEST(VelmoraOperationQueueTest, IdleRoundsPauseTheWorker) {
  std::atomic<int> nDeleted{0};
  auto* pOperation = new StepOperation(1 << 30, &nDeleted);
  {
    CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
    ASSERT_TRUE(spQueue->QueueOperation(pOperation));
    WaitUntil([&] { return pOperation->Performed() > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(pOperation->Performed(), 3000);
    pOperation->Release();
  }
  EXPECT_EQ(1, nDeleted.load());
}

TEST(VelmoraOperationQueueTest, FailedStepFailsTheOperation) {
  velmora_test::LogCapture capture;
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pOperation = new StepOperation(-2, &nDeleted);  // fails on its second step
  ASSERT_TRUE(spQueue->QueueOperation(pOperation));
  // Reported once the worker has let the operation go.
  WaitUntil([&] { return capture.Contains("Call PerformOperation(pOperation) failed"); });
  EXPECT_EQ(pOperation->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pOperation->Performed(), 2);
  EXPECT_TRUE(capture.Contains("Call pOperation->Perform() failed"));
  pOperation->Release();
  EXPECT_EQ(nDeleted, 1);
  // The queue goes on with other work.
  auto* pNext = new StepOperation(1, &nDeleted);
  ASSERT_TRUE(spQueue->QueueAndForgetOperation(pNext));
  WaitUntil([&] { return nDeleted == 2; });
}

TEST(VelmoraOperationQueueTest, ReleasedWhileRunning) {
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pGate = new GateOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pGate));
  pGate->WaitStarted();
  pGate->Release();  // while its step runs
  EXPECT_EQ(nDeleted, 0);
  pGate->Go();
  WaitUntil([&] { return nDeleted == 1; });
}

TEST(VelmoraOperationQueueTest, MultiStepOperationsTakeTurns) {
  std::atomic<int> nDeleted{0};
  std::vector<std::string> vecLog;  // written by the worker only; read after draining
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pGate = new GateOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pGate));
  pGate->WaitStarted();
  ASSERT_TRUE(spQueue->QueueAndForgetOperation(new StepOperation(3, &nDeleted, &vecLog, "a")));
  ASSERT_TRUE(spQueue->QueueAndForgetOperation(new StepOperation(2, &nDeleted, &vecLog, "b")));
  pGate->Go();
  pGate->Release();
  WaitUntil([&] { return nDeleted == 3; });
  EXPECT_EQ(vecLog, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3"}));
}

TEST(VelmoraOperationQueueTest, RefusedOperations) {
  velmora_test::LogCapture capture;
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pGate = new GateOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pGate));
  EXPECT_FALSE(spQueue->QueueOperation(pGate));
  EXPECT_TRUE(capture.Contains("!m_bIsInQueue is false"));
  EXPECT_TRUE(capture.Contains("Call pOperation->NotifyAddedToQueue() failed"));
  EXPECT_FALSE(spQueue->QueueOperation(nullptr));
  EXPECT_FALSE(spQueue->QueueAndForgetOperation(nullptr));
  EXPECT_TRUE(capture.Contains("Handed in NULL pOperation"));
  pGate->Go();
  pGate->Release();

  // Stopped by a stop operation: later operations are refused, and forgotten ones deleted.
  ASSERT_TRUE(spQueue->QueueAndForgetOperation(new CVelmoraOperStopQueue(spQueue.get())));
  while (spQueue->IsRunning()) std::this_thread::yield();
  const int nBefore = nDeleted;
  EXPECT_FALSE(spQueue->QueueAndForgetOperation(new StepOperation(1, &nDeleted)));
  EXPECT_EQ(nDeleted, nBefore + 1);
  EXPECT_TRUE(capture.Contains("m_bShouldRun is false"));
  EXPECT_TRUE(capture.Contains("Call QueueOperation(pOperation) failed"));

  auto* pWithoutQueue = new CVelmoraOperStopQueue(nullptr);
  EXPECT_FALSE(pWithoutQueue->Perform());
  EXPECT_TRUE(capture.Contains("m_pQueue is NULL"));
  pWithoutQueue->Release();
}

TEST(VelmoraOperationQueueTest, DestroyingTheQueueFailsWhatIsLeft) {
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pRunning = new UntilStoppedOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pRunning));
  pRunning->m_started.wait();
  EXPECT_FALSE(CVelmoraOperationQueue::IsPerformingQueueStopping()) << "asked off a queue's worker";
  auto* pKept = new StepOperation(1, &nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pKept));
  ASSERT_TRUE(spQueue->QueueAndForgetOperation(new StepOperation(1, &nDeleted)));

  spQueue.reset();  // the running step ends once the queue stops; nothing else is performed
  EXPECT_EQ(pRunning->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pKept->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pKept->Performed(), 0);
  EXPECT_EQ(nDeleted, 1);  // the forgotten one; the others wait for their creator
  pRunning->Release();
  pKept->Release();
  EXPECT_EQ(nDeleted, 3);
}

// The owner ends the queue while something else still holds it: the end waits for the step
// under way, fails what is left and refuses what comes later, and the last release, wherever
// it comes, has nothing more to wait for.
TEST(VelmoraOperationQueueTest, TheOwnersEndWaitsForTheWorkerWhoeverElseHoldsTheQueue) {
  velmora_test::LogCapture capture;
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pRunning = new UntilStoppedOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pRunning));
  pRunning->m_started.wait();
  EXPECT_FALSE(CVelmoraOperationQueue::IsPerformingQueueStopping()) << "asked off a queue's worker";
  auto* pKept = new StepOperation(1, &nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pKept));
  CVelmoraOperationQueuePtr spOtherHolder = spQueue;

  EXPECT_TRUE(spQueue->End());
  EXPECT_EQ(pRunning->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pKept->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pKept->Performed(), 0);
  EXPECT_FALSE(spQueue->IsRunning());
  EXPECT_FALSE(spQueue->QueueAndForgetOperation(new StepOperation(1, &nDeleted)));
  EXPECT_TRUE(spQueue->End());  // ended already
  spQueue.reset();
  spOtherHolder.reset();
  pRunning->Release();
  pKept->Release();
  EXPECT_EQ(nDeleted, 3);
  EXPECT_FALSE(capture.ContainsSubstring("own worker"));
}

// An operation holds the last reference to its queue and lets it go in its step, on the
// worker, where no end can wait for the worker: the queue stops after that step, fails what
// is left, tells its done notice nothing more, and is deleted by its worker as it ends. An
// operation that asks to end its own queue is refused.
TEST(VelmoraOperationQueueTest, TheLastReferenceGoingOnTheWorkerStopsTheQueueWithoutWaitingForItself) {
  velmora_test::LogCapture capture;
  std::atomic<int> nDeleted{0};
  std::atomic<int> nNotices{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create([&nNotices] { ++nNotices; });
  auto* pGate = new GateOperation(&nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pGate));
  pGate->WaitStarted();
  auto* pHolder = new LetsGoOfItsQueueOperation(spQueue, &nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pHolder));
  auto* pLeft = new StepOperation(1, &nDeleted);
  ASSERT_TRUE(spQueue->QueueOperation(pLeft));
  const std::weak_ptr<CVelmoraOperationQueue> wpQueue = spQueue;
  spQueue.reset();  // the holder's reference is the last one now
  pGate->Go();
  pGate->Release();

  // Failed, and then let go by the worker: only then is the test's release the last one.
  WaitUntil([&] { return pLeft->GetStatus() != CVelmoraOperation::OPER_STATUS_RUNNING && !pLeft->IsInQueue(); });
  EXPECT_TRUE(wpQueue.expired());
  EXPECT_FALSE(pHolder->EndedFromItsStep());
  EXPECT_TRUE(capture.Contains("An operation asked to end its own queue: the worker cannot wait for itself."));
  EXPECT_TRUE(capture.ContainsSubstring("went on its own worker"));
  EXPECT_EQ(pHolder->GetStatus(), CVelmoraOperation::OPER_STATUS_FINISHED);
  EXPECT_EQ(pLeft->GetStatus(), CVelmoraOperation::OPER_STATUS_FAILED);
  EXPECT_EQ(pLeft->Performed(), 0);
  EXPECT_EQ(nNotices, 1);  // the gate's
  pHolder->Release();
  pLeft->Release();
  EXPECT_EQ(nDeleted, 3);
}

TEST(VelmoraOperationQueueTest, ReleasingFromManyThreadsDeletesEachOnce) {
  std::atomic<int> nDeleted{0};
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        auto* pOperation = new StepOperation(2, &nDeleted);
        ASSERT_TRUE(spQueue->QueueOperation(pOperation));
        pOperation->Release();  // races with the worker's removal
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  WaitUntil([&] { return nDeleted == kThreads * kEach; });
}

TEST(BWConcurrentQueueTest, TryPopAndPop) {
  CBWConcurrentQueue<int> queue;
  int nValue = -1;
  EXPECT_FALSE(queue.TryPop(nValue));
  EXPECT_EQ(nValue, -1);
  queue.Push(1);
  queue.Push(2);
  ASSERT_TRUE(queue.TryPop(nValue));
  EXPECT_EQ(nValue, 1);

  std::latch popping(1);
  std::vector<int> vecGot;
  std::thread consumer([&] {
    int n = 0;
    queue.Pop(n);  // the one already there
    vecGot.push_back(n);
    popping.count_down();
    queue.Pop(n);  // waits for the push below
    vecGot.push_back(n);
  });
  popping.wait();
  queue.Push(3);
  consumer.join();
  EXPECT_EQ(vecGot, (std::vector<int>{2, 3}));
}

}  // namespace
