// CMessageLoop: a queue of tasks that one thread runs when it polls. Any thread may post;
// only the owning thread runs the tasks, so a task touches that thread's objects safely.
#pragma once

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

 private:
  std::mutex m_mutex;
  std::deque<Task> m_queTasks;
};
