// In-memory producers and consumers for stream tests: a producer that lends slices of its
// bytes, a consumer that records what reaches it, and a producer wrapper whose unlock
// can be made to fail. One thread at a time; each owns its bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/streams/data_producer.h"
#include "common/streams/data_producer_with_simple_buffer.h"

namespace velmora_test {

// Lends slices of its own bytes: exactly the count asked, fewer only at the end.
class CMemoryProducer : public CDataProducer {
 public:
  explicit CMemoryProducer(std::string data) : m_data(std::move(data)) {}

  bool HasMoreDataToProduce() const override { return m_pos < m_data.size(); }
  uint64_t GetBytesProduced() const override { return m_pos; }
  bool ProduceData(void* pvData, size_t* pByteCount) override {
    if (m_bLocked) return false;
    const size_t n = std::min(*pByteCount, m_data.size() - m_pos);
    if (n > 0) std::memcpy(pvData, m_data.data() + m_pos, n);
    m_pos += n;
    *pByteCount = n;
    return true;
  }
  const void* LockProducerBuffer(size_t* pByteCount) override {
    if (m_bLocked || *pByteCount == 0 || m_pos >= m_data.size()) return nullptr;
    m_lockedCount = std::min(*pByteCount, m_data.size() - m_pos);
    *pByteCount = m_lockedCount;
    m_bLocked = true;
    return m_data.data() + m_pos;
  }
  bool UnlockProducerBuffer(size_t bytesProduced) override {
    if (!m_bLocked || bytesProduced > m_lockedCount) return false;
    m_pos += bytesProduced;
    m_bLocked = false;
    return true;
  }
  bool IsProducerBufferLocked() const override { return m_bLocked; }

 private:
  std::string m_data;
  size_t m_pos = 0;
  size_t m_lockedCount = 0;
  bool m_bLocked = false;
};

// Copies only (the simple buffer lends for it), delivering at most m_maxPerCall bytes a call.
class CCopyingProducer : public CDataProducerWithSimpleBuffer {
 public:
  explicit CCopyingProducer(std::string data) : m_data(std::move(data)) {}

  bool HasMoreDataToProduce() const override { return m_pos < m_data.size(); }
  uint64_t GetBytesProduced() const override { return m_produced; }
  bool ProduceData(void* pvData, size_t* pByteCount) override {
    if (IsProducerBufferLocked()) return false;
    size_t held = *pByteCount;
    ProduceDataFromCurBuffer(pvData, &held);
    const size_t n = std::min(*pByteCount - held, m_data.size() - m_pos);
    if (n > 0) std::memcpy(static_cast<char*>(pvData) + held, m_data.data() + m_pos, n);
    m_pos += n;
    *pByteCount = held + n;
    m_produced += held + n;
    return true;
  }

 private:
  std::string m_data;
  size_t m_pos = 0;
  uint64_t m_produced = 0;
};

// Records the bytes consumed and the size of every buffer lent.
class CMemoryConsumer : public CDataConsumerWithSimpleBuffer {
 public:
  uint64_t GetBytesConsumed() const override { return m_data.size(); }
  bool ConsumeData(const void* pvData, size_t byteCount) override {
    if (IsConsumerBufferLocked()) return false;
    m_data.append(static_cast<const char*>(pvData), byteCount);
    return true;
  }
  void* LockConsumerBuffer(size_t byteCount) override {
    m_lockSizes.push_back(byteCount);
    return CDataConsumerWithSimpleBuffer::LockConsumerBuffer(byteCount);
  }

  std::string m_data;
  std::vector<size_t> m_lockSizes;
};

// Forwards to another producer; its unlocks fail once m_bFailUnlock is set.
class CFailingUnlockProducer : public CDataProducer {
 public:
  explicit CFailingUnlockProducer(CDataProducer* pInner) : m_pInner(pInner) {}

  bool HasMoreDataToProduce() const override { return m_pInner->HasMoreDataToProduce(); }
  uint64_t GetBytesProduced() const override { return m_pInner->GetBytesProduced(); }
  bool ProduceData(void* pvData, size_t* pByteCount) override { return m_pInner->ProduceData(pvData, pByteCount); }
  const void* LockProducerBuffer(size_t* pByteCount) override { return m_pInner->LockProducerBuffer(pByteCount); }
  bool UnlockProducerBuffer(size_t bytesProduced) override {
    const bool bUnlocked = m_pInner->UnlockProducerBuffer(bytesProduced);
    return bUnlocked && !m_bFailUnlock;
  }
  bool IsProducerBufferLocked() const override { return m_pInner->IsProducerBufferLocked(); }

  bool m_bFailUnlock = false;

 private:
  CDataProducer* m_pInner;
};

// A deterministic mix of compressible text and noise.
inline std::string MakeTestBytes(size_t size, uint32_t seed = 12345) {
  static const char* const kWords[] = {"layer ", "chunk ", "product ", "release ", "playable ", "save ", "\n"};
  std::string out;
  out.reserve(size + 16);
  uint32_t state = seed;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    if ((state >> 28) < 3) {
      out.push_back(static_cast<char>(state >> 16));
    } else {
      out.append(kWords[(state >> 8) % 7]);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace velmora_test
