/*
 * Round-trips values and strings through the stream interfaces, then checks the transfer loop
 * between a producer and a consumer, and the rules for lending buffers. Bytes usually flow from a
 * consumer, which records them in m_data, into an assertion or a producer that reads them back.
 * Failure paths are checked through both the return value and the captured log text, so a
 * LogCapture has to exist before the call under test. Lock and unlock calls must pair up, and the
 * count given to unlock decides how far the stream advances.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/hash/sha256_hasher.h"
#include "common/logging/log_source.h"
#include "common/streams/data_transfer.h"
#include "tests/common/streams/memory_streams.h"
#include "tests/support/log_capture.h"

using velmora_test::CCopyingProducer;
using velmora_test::CFailingUnlockProducer;
using velmora_test::CMemoryConsumer;
using velmora_test::CMemoryProducer;
using velmora_test::LogCapture;

namespace {

// Takes ints so that character literals, zeros and values above 0x7F can share one list. Each is
// narrowed to a char, and zeros are kept because the string grows by push_back instead of being
// read from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(DataStreamTest, ValuesAndStringsAreWrittenLittleEndianAndReadBack) {
  CMemoryConsumer consumer;
  ASSERT_TRUE(consumer.ConsumeValue<uint16_t>(0x0102));
  ASSERT_TRUE(consumer.ConsumeValue<uint32_t>(0x01020304u));
  ASSERT_TRUE(consumer.ConsumeValue<uint64_t>(0x0102030405060708ull));
  ASSERT_TRUE(consumer.ConsumeString(CBWString("abc")));
  // The count prefix is in bytes, not characters: h plus a two-byte é is written with a count of
  // 3.
  ASSERT_TRUE(consumer.ConsumeUTF8String(CBWString("h\xC3\xA9")));
  // An empty string still writes its four-byte zero count; without it the reader would take the
  // next field for a length.
  ASSERT_TRUE(consumer.ConsumeString(CBWString()));
  ASSERT_TRUE(consumer.ConsumeUTF8String(CBWString()));

  const std::string expected = Bytes({0x02, 0x01}) + Bytes({0x04, 0x03, 0x02, 0x01}) +
                               Bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) +
                               Bytes({3, 0, 0, 0, 'a', 'b', 'c'}) + Bytes({3, 0, 0, 0, 'h', 0xC3, 0xA9}) +
                               Bytes({0, 0, 0, 0}) + Bytes({0, 0, 0, 0});
  EXPECT_EQ(consumer.m_data, expected);
  EXPECT_EQ(consumer.GetBytesConsumed(), expected.size());

  CMemoryProducer producer(consumer.m_data);
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // str3 and str4 start non-empty so that the later empty() checks prove that a zero count
  // overwrites the target.
  CBWString str1, str2, str3("x"), str4("y");
  // The stream holds no type tags, so the reads must repeat the order and widths of the writes.
  ASSERT_TRUE(producer.ProduceValue(u16));
  ASSERT_TRUE(producer.ProduceValue(u32));
  ASSERT_TRUE(producer.ProduceValue(u64));
  ASSERT_TRUE(producer.ProduceString(str1));
  ASSERT_TRUE(producer.ProduceUTF8String(str2));
  ASSERT_TRUE(producer.ProduceString(str3));
  ASSERT_TRUE(producer.ProduceUTF8String(str4));
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(str1, CBWString("abc"));
  EXPECT_EQ(str2, CBWString("h\xC3\xA9"));
  EXPECT_TRUE(str3.empty());
  EXPECT_TRUE(str4.empty());
  EXPECT_FALSE(producer.HasMoreDataToProduce());
}

TEST(DataStreamTest, ShortReadsFailAndLeaveTheBytesToTheNextRead) {
  LogCapture log;
  CMemoryProducer producer(Bytes({1, 2, 3, 4, 5}));
  uint64_t u64 = 0;
  // Eight bytes are needed and five exist, so the value is refused instead of being filled in
  // part.
  EXPECT_FALSE(producer.ProduceValue(u64));
  EXPECT_TRUE(log.Contains("valueSize == sizeof(_ValueType) is false"));

  // A count larger than the data left: the bytes after the count stay unread.
  CMemoryProducer strings(Bytes({9, 0, 0, 0, 'a', 'b', 'c'}));
  CBWString str;
  log.Clear();
  EXPECT_FALSE(strings.ProduceString(str));
  EXPECT_TRUE(log.Contains("lockedByteCount >= readBufferSize is false"));
  EXPECT_FALSE(strings.IsProducerBufferLocked());
  // Only the count was consumed. The lock lent three bytes where nine were needed, and it was
  // released without advancing past them.
  EXPECT_EQ(strings.GetBytesProduced(), 4u);
  // With the length passed in, no count is read from the stream, so the three bytes left over are
  // taken as the text itself.
  EXPECT_TRUE(strings.ProduceUTF8String(str, 3));
  EXPECT_EQ(str, CBWString("abc"));
}

TEST(DataStreamTest, ProduceStringKeepsTheValidUTF8Prefix) {
  // The count of 4 covers all the text bytes. 0xFF cannot occur in UTF-8, so the string ends
  // before it and the valid z behind it is dropped too, yet all four bytes are consumed and the
  // stream stays aligned for the next field.
  const std::string invalid = Bytes({4, 0, 0, 0, 'o', 'k', 0xFF, 'z'});
  CMemoryProducer produceString(invalid);
  CBWString str;
  ASSERT_TRUE(produceString.ProduceString(str));
  EXPECT_EQ(str, CBWString("ok"));
  EXPECT_FALSE(produceString.HasMoreDataToProduce());
}

TEST(DataStreamTest, RawUTF8StringsConcatenateAndStopAtNul) {
  CMemoryConsumer consumer;
  // Raw strings carry neither count nor terminator, so successive calls run together and an empty
  // one adds nothing.
  ASSERT_TRUE(consumer.ConsumeRawUTF8String(CBWString("ab")));
  ASSERT_TRUE(consumer.ConsumeRawUTF8String(CBWString()));
  ASSERT_TRUE(consumer.ConsumeRawUTF8String(CBWString("c")));
  EXPECT_EQ(consumer.m_data, "abc");

  // The explicit length 3 keeps the NUL and the y in the string. ConsumeString writes all three
  // bytes, while the raw and UTF-8 forms stop at the NUL; the UTF-8 count is 1 to match what is
  // written.
  const CBWString withNul("x\0y", 3);
  CMemoryConsumer raw;
  ASSERT_TRUE(raw.ConsumeRawUTF8String(withNul));
  EXPECT_EQ(raw.m_data, "x");
  CMemoryConsumer counted;
  ASSERT_TRUE(counted.ConsumeString(withNul));
  EXPECT_EQ(counted.m_data, Bytes({3, 0, 0, 0, 'x', 0, 'y'}));
  CMemoryConsumer utf8;
  ASSERT_TRUE(utf8.ConsumeUTF8String(withNul));
  EXPECT_EQ(utf8.m_data, Bytes({1, 0, 0, 0, 'x'}));
}

// One transfer setup. A limit of 0 means no limit, and expectedMoved is what the count argument
// must hold afterwards.
struct TransferCase {
  const char* name;
  BufferBhvr behaviour;
  size_t bufferSize;
  uint64_t limit;
  uint64_t expectedMoved;
};

TEST(BufferedDataTransferTest, MovesUpToTheLimitInBothModes) {
  const std::string data = velmora_test::MakeTestBytes(1000);
  // The sizes leave uneven last pieces: 1000 bytes in buffers of 7 make 142 full ones and a rest
  // of 6. The 1 MiB buffer exceeds the data, so there the limit of 999 alone stops the transfer.
  const TransferCase kCases[] = {
      {"consumer buffers, limit 10", LOCK_CONSUMER_BUFFERS, 4, 10, 10},
      {"consumer buffers, no limit", LOCK_CONSUMER_BUFFERS, 64, 0, 1000},
      {"consumer buffers, limit above data", LOCK_CONSUMER_BUFFERS, 64, 5000, 1000},
      {"producer buffers, limit 10", LOCK_PRODUCER_BUFFERS, 4, 10, 10},
      {"producer buffers, no limit", LOCK_PRODUCER_BUFFERS, 7, 0, 1000},
      {"producer buffers, one big buffer", LOCK_PRODUCER_BUFFERS, 1 << 20, 999, 999},
  };
  for (const TransferCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CMemoryProducer producer(data);
    CMemoryConsumer consumer;
    // The count goes in as the limit and comes out as the number of bytes moved, so it is set
    // afresh for each case.
    uint64_t count = c.limit;
    ASSERT_TRUE(BufferedDataTransfer(&producer, &consumer, c.behaviour, c.bufferSize, &count));
    EXPECT_EQ(count, c.expectedMoved);
    EXPECT_EQ(consumer.m_data, data.substr(0, c.expectedMoved));
    EXPECT_EQ(producer.GetBytesProduced(), c.expectedMoved);
  }

  CMemoryProducer producer(data);
  CMemoryConsumer consumer;
  uint64_t count = 10;
  ASSERT_TRUE(BufferedDataTransfer(&producer, &consumer, LOCK_CONSUMER_BUFFERS, 4, &count));
  // The last lock asks for just the 2 bytes still allowed by the limit of 10, not a full buffer of
  // 4.
  EXPECT_EQ(consumer.m_lockSizes, (std::vector<size_t>{4, 4, 2}));
}

TEST(BufferedDataTransferTest, RefusesBadArguments) {
  LogCapture log;
  CMemoryProducer producer("abc");
  CMemoryConsumer consumer;
  EXPECT_FALSE(BufferedDataTransfer(&producer, &consumer, static_cast<BufferBhvr>(7), 4));
  EXPECT_TRUE(log.Contains("Invalid buffer behavior 7"));
  EXPECT_FALSE(BufferedDataTransfer(nullptr, &consumer, LOCK_CONSUMER_BUFFERS, 4));
  EXPECT_TRUE(log.Contains("Handed in NULL pProducer"));
  EXPECT_FALSE(BufferedDataTransfer(&producer, nullptr, LOCK_CONSUMER_BUFFERS, 4));
  EXPECT_TRUE(log.Contains("Handed in NULL pConsumer"));
  EXPECT_FALSE(BufferedDataTransfer(&producer, &consumer, LOCK_CONSUMER_BUFFERS, 0));
  EXPECT_TRUE(log.Contains("bufferSize > 0 is false"));
  EXPECT_TRUE(consumer.m_data.empty());
}

// A failed unlock loses or misplaces data: the transfer must not report success.
TEST(BufferedDataTransferTest, AFailedUnlockFailsTheTransfer) {
  LogCapture log;
  CMemoryProducer inner("some bytes");
  // The wrapper lets the inner unlock succeed and only then reports false, so the transfer has
  // nothing but the return value to notice the failure by.
  CFailingUnlockProducer producer(&inner);
  producer.m_bFailUnlock = true;
  CMemoryConsumer consumer;
  uint64_t count = 0;
  EXPECT_FALSE(BufferedDataTransfer(&producer, &consumer, LOCK_PRODUCER_BUFFERS, 4, &count));
  EXPECT_TRUE(log.Contains("Call m_pProducer->UnlockProducerBuffer(m_bytesProduced) failed"));

  // A hasher that was never started refuses the bytes when its lent buffer is unlocked.
  CMemoryProducer source("some bytes");
  CSHA256Hasher notStarted;
  log.Clear();
  EXPECT_FALSE(BufferedDataTransfer(&source, &notStarted, LOCK_CONSUMER_BUFFERS, 4));
  EXPECT_TRUE(log.Contains("Call m_pConsumer->UnlockConsumerBuffer(m_bytesConsumed) failed"));
}

TEST(SimpleBufferTest, ProducerDeliversHeldBytesFirst) {
  CCopyingProducer producer("0123456789ABCDEF");
  size_t count = 8;
  const char* p = static_cast<const char*>(producer.LockProducerBuffer(&count));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(count, 8u);
  EXPECT_EQ(std::string(p, 8), "01234567");
  // Taking 3 of the 8 lent bytes leaves 34567 held in the simple buffer for the next call.
  ASSERT_TRUE(producer.UnlockProducerBuffer(3));

  char buffer[6] = {};
  size_t wanted = sizeof(buffer);
  ASSERT_TRUE(producer.ProduceData(buffer, &wanted));
  EXPECT_EQ(std::string(buffer, wanted),
            "34567"
            "8");

  // Held bytes fewer than wanted: they come first, the rest is produced behind them once.
  count = 4;
  // The source stands at 9, so this lends 9ABC. Unlocking 1 takes the 9 and leaves ABC held; the
  // next lock of 6 joins DEF to it.
  ASSERT_NE(producer.LockProducerBuffer(&count), nullptr);
  ASSERT_TRUE(producer.UnlockProducerBuffer(1));
  count = 6;
  p = static_cast<const char*>(producer.LockProducerBuffer(&count));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, count), "ABCDEF");
  // More than the 6 lent bytes is refused, and the lock survives, so the correct unlock below
  // still works.
  EXPECT_FALSE(producer.UnlockProducerBuffer(7));
  ASSERT_TRUE(producer.UnlockProducerBuffer(6));
}

TEST(SimpleBufferTest, LocksOfZeroAndDoubleLocksAreRefused) {
  LogCapture log;
  CCopyingProducer producer("abc");
  size_t zero = 0;
  EXPECT_EQ(producer.LockProducerBuffer(&zero), nullptr);
  EXPECT_TRUE(log.Contains("byteCount > 0 is false"));
  CMemoryConsumer consumer;
  log.Clear();
  EXPECT_EQ(consumer.LockConsumerBuffer(0), nullptr);
  EXPECT_TRUE(log.Contains("byteCount > 0 is false"));

  void* pv = consumer.LockConsumerBuffer(4);
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(consumer.LockConsumerBuffer(4), nullptr);
  EXPECT_TRUE(log.Contains("!IsConsumerBufferLocked() is false"));
  std::memcpy(pv, "wxyz", 4);
  EXPECT_FALSE(consumer.UnlockConsumerBuffer(5));
  EXPECT_TRUE(consumer.m_data.empty());
  // Unlocking is what hands the bytes to ConsumeData, and only the first 2 of the 4 lent. The lock
  // is cleared before that call, since ConsumeData refuses while a buffer is locked.
  ASSERT_TRUE(consumer.UnlockConsumerBuffer(2));
  EXPECT_EQ(consumer.m_data, "wx");
  // Even a count of zero needs an outstanding lock.
  EXPECT_FALSE(consumer.UnlockConsumerBuffer(0));
  EXPECT_TRUE(log.Contains("IsConsumerBufferLocked() is false"));
}

}  // namespace
