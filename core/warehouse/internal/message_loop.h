// CMessageLoop: a queue of tasks that one thread runs when it polls. Any thread may post;
// only the owning thread runs the tasks, so a task touches that thread's objects safely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class CMessageLoop {
 public:
  using Task = std::function<void()>;

  // Thread-safe.
  void PostTask(Task task);
  // Runs every task posted so far, and those they post, until the queue is empty; never
  // waits for more. Owning thread only.
  void RunUntilIdle();
  // Waits until a task is waiting to run or the time has come; true when a task waits.
  // Owning thread only.
  bool WaitForTask(std::chrono::steady_clock::time_point tpLimit);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvPosted;
  std::deque<Task> m_queTasks;
};
