/*
 * Tests the run loop's three ways of getting work or an end: timers, tasks posted from another
 * thread, and stop signals. Each test owns its loop and runs it under a time bound, so a missed
 * event fails an expectation instead of hanging.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/hang_bound.h"

namespace {

using std::chrono::milliseconds;

TEST(RunLoopTest, TimersRunInDueOrderAndRepeatUntilCancelled) {
  CRunLoop objLoop;
  ASSERT_TRUE(objLoop.IsValid());
  std::string strOrder;
  int nTicks = 0;
  objLoop.AddTimer(milliseconds(40), milliseconds(0), [&] { strOrder += "b"; });
  objLoop.AddTimer(milliseconds(10), milliseconds(0), [&] { strOrder += "a"; });
  const CRunLoop::TimerId idCancelled = objLoop.AddTimer(milliseconds(20), milliseconds(0), [&] { strOrder += "x"; });
  CRunLoop::TimerId idRepeat = 0;
  // The callback reads idRepeat by reference, since the identifier is known only after AddTimer
  // returns. On its third tick it cancels itself from inside its own call.
  idRepeat = objLoop.AddTimer(milliseconds(0), milliseconds(5), [&] {
    if (++nTicks == 3) objLoop.CancelTimer(idRepeat);
  });
  objLoop.CancelTimer(idCancelled);
  EXPECT_TRUE(objLoop.RunUntil([&] { return strOrder.size() == 2; }, velmora_test::HangBound(milliseconds(5000))));
  EXPECT_EQ(strOrder, "ab");
  EXPECT_EQ(nTicks, 3);
}

TEST(RunLoopTest, APostedTaskWakesAWaitingLoop) {
  CRunLoop objLoop;
  std::atomic<bool> bRan{false};
  // No timer is due: only the wake-up can end the wait before the bound.
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(50));
    objLoop.PostTask([&] {
      bRan = true;
      objLoop.Stop();
    });
  });
  const auto tpStart = CRunLoop::Clock::now();
  objLoop.RunFor(velmora_test::HangBound(milliseconds(20000)));
  poster.join();
  EXPECT_TRUE(bRan);
  // Less than the 20 seconds the loop may run, so only an early stop passes.
  EXPECT_LT(CRunLoop::Clock::now() - tpStart, velmora_test::HangBound(milliseconds(15000)));
}

TEST(RunLoopTest, SigtermStopsTheLoop) {
  CRunLoop objLoop;
  ASSERT_TRUE(objLoop.HandleStopSignals());
  // Raised from within the loop, after the handling is in place; by default SIGTERM would end the
  // test program.
  objLoop.AddTimer(milliseconds(10), milliseconds(0), [] { raise(SIGTERM); });
  objLoop.RunFor(milliseconds(20000));
  EXPECT_TRUE(objLoop.StopRequested());
  EXPECT_EQ(objLoop.StopSignal(), SIGTERM);
}

}  // namespace
