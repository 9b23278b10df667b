// CBWConcurrentQueue: the thread-safe first-in first-out queue for every hand-over between
// threads. Thread-safe: any thread may push, any thread may pop. The queue owns copies of its
// elements; pointers in it are not deleted when the queue goes away.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

template <class T>
class CBWConcurrentQueue {
 public:
  CBWConcurrentQueue() = default;
  CBWConcurrentQueue(const CBWConcurrentQueue&) = delete;
  CBWConcurrentQueue& operator=(const CBWConcurrentQueue&) = delete;

  // Appends at the tail and wakes one waiting Pop; never waits for a consumer.
  void Push(const T& value) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_deque.push_back(value);
    }
    m_condition.notify_one();
  }

  // Waits until the queue holds an element, then moves the head out. Waits for ever when
  // nothing is pushed: whoever stops a consumer pushes something that tells it to stop.
  void Pop(T& value) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return !m_deque.empty(); });
    value = std::move(m_deque.front());
    m_deque.pop_front();
  }

  // Moves the head out and returns true, or returns false at once when the queue is empty.
  bool TryPop(T& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deque.empty()) return false;
    value = std::move(m_deque.front());
    m_deque.pop_front();
    return true;
  }

 private:
  std::mutex m_mutex;  // guards m_deque
  std::condition_variable m_condition;
  std::deque<T> m_deque;
};
