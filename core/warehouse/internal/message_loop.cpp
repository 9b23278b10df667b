/*
 * Passes tasks from posting threads to the thread that polls, through one queue guarded by a
 * mutex.
 */
#include "core/warehouse/internal/message_loop.h"

#include <utility>

void CMessageLoop::PostTask(Task task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queTasks.push_back(std::move(task));
  }
  m_cvPosted.notify_all();
}

bool CMessageLoop::WaitForTask(std::chrono::steady_clock::time_point tpLimit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cvPosted.wait_until(lock, tpLimit, [this] { return !m_queTasks.empty(); });
}

void CMessageLoop::RunUntilIdle() {
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queTasks.empty()) return;
      task = std::move(m_queTasks.front());
      m_queTasks.pop_front();
    }
    // Runs with the mutex released, so the task can itself post without deadlocking.
    task();
  }
}
