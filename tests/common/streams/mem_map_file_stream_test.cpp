/*
 * Tests reading and writing files through memory-mapped windows, both by copying and by lending
 * pointers into the mapping. The stream moves a window over the file through CMemMapFile, whose
 * mapping, range and resize rules are also tested directly. A writer enlarges the file ahead of
 * the data, so Close must run before the size or contents on disk are compared. Failures are
 * checked by return value and by log line, in some cases including the level.
 */
#include "common/streams/mem_map_file_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logging/log_source.h"
#include "common/streams/data_transfer.h"
#include "common/streams/mem_map_file.h"
#include "tests/common/streams/memory_streams.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::CMemoryConsumer;
using velmora_test::CMemoryProducer;
using velmora_test::LogCapture;
using velmora_test::MakeTestBytes;
using velmora_test::ReadFile;

namespace {

// Matches the stream's window size, which the tests rely on: the first lock lends this much and a
// new file first grows to it. Sizes built from it place reads and writes on window edges.
constexpr size_t kMiB = 1024 * 1024;

class MemMapFileStreamTest : public velmora_test::TempDirTest {
 protected:
  // Creates the file and returns its path, whereas PathOf only names one.
  CBWString Write(const std::string& name, const std::string& content) {
    return CBWString(m_dir->WriteFile(name, content).string());
  }
  CBWString PathOf(const std::string& name) const { return CBWString((root() / name).string()); }

  // Level and whole message must both match, so the right text logged at another level does not
  // count.
  bool HasLine(const LogCapture& log, int level, const std::string& message) const {
    for (const auto& line : log.Lines())
      if (line.level == level && line.message == message) return true;
    return false;
  }
};

TEST_F(MemMapFileStreamTest, ReadsInPiecesUpToTheEndOfTheFile) {
  CMemMapFileStream stream(Write("a.bin", MakeTestBytes(2500)));
  std::vector<size_t> counts;
  std::vector<bool> more;
  char buffer[1024];
  for (int i = 0; i < 4; ++i) {
    size_t count = sizeof(buffer);
    // Reading at the end succeeds with a count of 0, as the fourth round shows. Locking at the end
    // returns null instead.
    ASSERT_TRUE(stream.ProduceData(buffer, &count));
    counts.push_back(count);
    more.push_back(stream.HasMoreDataToProduce());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{1024, 1024, 452, 0}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false, false}));
}

TEST_F(MemMapFileStreamTest, ProducerLocksLendWholeWindowsAndFailAtTheEnd) {
  const std::string data = MakeTestBytes(3 * kMiB);
  CMemMapFileStream stream(Write("big.bin", data));
  size_t count = 10;
  const char* first = static_cast<const char*>(stream.LockProducerBuffer(&count));
  ASSERT_NE(first, nullptr);
  // The count is an output too: 10 were asked for, but the first lock lends the whole window.
  // Callers must use the returned count.
  EXPECT_EQ(count, kMiB);
  EXPECT_EQ(std::string(first, 10), data.substr(0, 10));
  // The position advances by the 5 bytes reported here, not by the size that was lent.
  ASSERT_TRUE(stream.UnlockProducerBuffer(5));

  count = 10;
  const char* second = static_cast<const char*>(stream.LockProducerBuffer(&count));
  EXPECT_EQ(count, 10u);
  // Same mapping, 5 bytes further on. Inside a window that is already mapped, the lock lends just
  // the 10 bytes asked for.
  EXPECT_EQ(second, first + 5);
  EXPECT_FALSE(stream.UnlockProducerBuffer(11));
  ASSERT_TRUE(stream.UnlockProducerBuffer(10));

  // Read the rest through locks and compare.
  std::string read = data.substr(0, 15);
  while (stream.HasMoreDataToProduce()) {
    // Each lock overwrites the count, so the request has to be set again every round.
    count = 4096;
    const char* p = static_cast<const char*>(stream.LockProducerBuffer(&count));
    ASSERT_NE(p, nullptr);
    read.append(p, count);
    ASSERT_TRUE(stream.UnlockProducerBuffer(count));
  }
  EXPECT_EQ(read, data);

  LogCapture log;
  count = 10;
  EXPECT_EQ(stream.LockProducerBuffer(&count), nullptr);
  EXPECT_TRUE(log.Contains("mapSize > 0 is false"));
}

// Copies that start, end or straddle the edges of the 1 MiB windows.
TEST_F(MemMapFileStreamTest, WindowEdgesKeepTheBytesIntact) {
  // Long enough to cross the larger spans the file object maps behind its windows.
  const std::string data = MakeTestBytes(9 * kMiB + 123);
  const CBWString path = Write("edges.bin", data);
  // One byte less than, equal to and more than a window, plus multiples. With kMiB + 1 the first
  // piece ends one byte into the second window, and each later piece starts one byte further in.
  const size_t kPieces[] = {4095, 4096, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB, 8 * kMiB + 1};
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    CMemMapFileStream stream(path);
    std::string read;
    std::vector<char> buffer(piece);
    while (stream.HasMoreDataToProduce()) {
      // The last piece is shorter: after 8 MiB + 1 bytes, 1 MiB + 122 remain, and the count says
      // so.
      size_t count = piece;
      ASSERT_TRUE(stream.ProduceData(buffer.data(), &count));
      read.append(buffer.data(), count);
    }
    EXPECT_EQ(read, data);
  }

  // Writing in the same piece sizes, through copies and through lent buffers.
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    const CBWString out = PathOf("out.bin");
    {
      // The same path is used for every piece size, so this flag must discard the previous round's
      // contents.
      CMemMapFileStream stream(out, CMemMapFile::FLAG_WRITE_NEW_FILE);
      for (size_t pos = 0; pos < data.size(); pos += piece) {
        const size_t n = std::min(piece, data.size() - pos);
        // Copies and lent buffers alternate within one stream, so each has to continue exactly
        // where the other stopped.
        if ((pos / piece) % 2 == 0) {
          ASSERT_TRUE(stream.ConsumeData(data.data() + pos, n));
        } else {
          void* pv = stream.LockConsumerBuffer(n);
          ASSERT_NE(pv, nullptr);
          std::memcpy(pv, data.data() + pos, n);
          ASSERT_TRUE(stream.UnlockConsumerBuffer(n));
        }
      }
      ASSERT_TRUE(stream.Close());
    }
    EXPECT_EQ(ReadFile(root() / "out.bin"), data);
  }
}

TEST_F(MemMapFileStreamTest, WindowRangesEndStrictlyBeforeTheWindowEnd) {
  LogCapture log;
  const std::string data = MakeTestBytes(10 * kMiB + 3);
  CMemMapFile file(Write("w.bin", data));
  const struct {
    uint64_t offset;
    // The third window ends exactly at the end of the 10 MiB + 3 file, and the last is the
    // smallest possible.
    size_t size;
  } kWindows[] = {{10, 100}, {2 * kMiB + 5, 10}, {9 * kMiB, kMiB + 3}, {0, 1}};
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.offset);
    const char* p = static_cast<const char*>(file.CreateMap(w.offset, w.size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, w.size), data.substr(w.offset, w.size));
    // The end of the range must lie strictly inside the window. For offset 10 and size 100, the
    // range 99 reaches the last byte at 109 and passes, while 100 points one past it and fails.
    EXPECT_TRUE(file.IsRangeInCurMap(w.offset, w.size - 1));
    EXPECT_FALSE(file.IsRangeInCurMap(w.offset, w.size));
    EXPECT_EQ(file.GetDataAtFileOffset(w.offset + w.size - 1), p + w.size - 1);
    // One past the window gives null and also logs the refused range, which is checked after the
    // loop.
    EXPECT_EQ(file.GetDataAtFileOffset(w.offset + w.size), nullptr);
  }
  EXPECT_TRUE(log.Contains("IsRangeInCurMap(uiFileOffset, 0) is false"));
  // Only 3 bytes follow this offset. The failed request also leaves no earlier window mapped.
  EXPECT_EQ(file.CreateMap(10 * kMiB, 4), nullptr);
  EXPECT_FALSE(file.IsMapped());
}

TEST_F(MemMapFileStreamTest, WritingGrowsAheadAndCloseCutsToTheBytesWritten) {
  const CBWString path = PathOf("new.bin");
  CMemMapFileStream stream(path, CMemMapFile::FLAG_WRITE_NEW_FILE);
  ASSERT_TRUE(stream.ConsumeData("0123456789", 10));
  // Ten bytes already cost a full window on disk. Until Close, only GetBytesConsumed tells how
  // much is real data.
  EXPECT_EQ(std::filesystem::file_size(root() / "new.bin"), kMiB);
  EXPECT_EQ(stream.GetBytesConsumed(), 10u);
  ASSERT_TRUE(stream.Close());
  EXPECT_EQ(ReadFile(root() / "new.bin"), "0123456789");

  struct Case {
    const char* name;
    unsigned flags;
    const char* expected;
  };
  // FLAG_WRITE continues behind the existing 5 bytes, while FLAG_WRITE_NEW_FILE starts from
  // nothing.
  const Case kCases[] = {{"append", CMemMapFile::FLAG_WRITE, "hello123"},
                         {"new file", CMemMapFile::FLAG_WRITE_NEW_FILE, "123"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Restored in each round because the previous writer changed the file.
    const CBWString existing = Write("five.bin", "hello");
    CMemMapFileStream writer(existing, c.flags);
    ASSERT_TRUE(writer.ConsumeData("123", 3));
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(ReadFile(root() / "five.bin"), c.expected);
  }
}

TEST_F(MemMapFileStreamTest, ProduceFileAndConsumeFileRoundTrip) {
  const std::string data = MakeTestBytes(2 * kMiB + 17);
  CMemoryProducer producer(data);
  // Zero on entry means no limit; on return it holds the bytes written.
  uint64_t written = 0;
  ASSERT_TRUE(producer.ProduceFile(PathOf("copy.bin"), &written));
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(ReadFile(root() / "copy.bin"), data);

  CMemoryConsumer consumer;
  // The odd start value shows that ConsumeFile uses this only as an output: taken as a limit, it
  // would stop the read far short of 2 MiB.
  uint64_t read = 12345;
  ASSERT_TRUE(consumer.ConsumeFile(PathOf("copy.bin"), &read));
  EXPECT_EQ(read, data.size());
  EXPECT_EQ(consumer.m_data, data);

  CMemoryProducer limited(data);
  uint64_t limit = 1000;
  ASSERT_TRUE(limited.ProduceFile(PathOf("part.bin"), &limit));
  EXPECT_EQ(ReadFile(root() / "part.bin"), data.substr(0, 1000));
}

// The stream lends a whole window however little is asked; a limit must still hold.
TEST_F(MemMapFileStreamTest, TransferLimitHoldsWhenTheProducerLendsMore) {
  const std::string data = MakeTestBytes(3 * kMiB);
  CMemMapFileStream stream(Write("big.bin", data));
  CMemoryConsumer consumer;
  uint64_t count = 10;
  ASSERT_TRUE(BufferedDataTransfer(&stream, &consumer, LOCK_PRODUCER_BUFFERS, 4, &count));
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(consumer.m_data, data.substr(0, 10));
  // The stream lent 1 MiB, but the transfer may unlock only the 10 bytes it passed on. Otherwise
  // the next transfer would skip data.
  EXPECT_EQ(stream.GetBytesProduced(), 10u);

  count = kMiB + 5;
  ASSERT_TRUE(BufferedDataTransfer(&stream, &consumer, LOCK_PRODUCER_BUFFERS, kMiB, &count));
  EXPECT_EQ(count, kMiB + 5);
  // The second transfer starts at byte 10 and crosses into the next window; 10 + 1 MiB + 5 gives
  // the total the consumer has gathered.
  EXPECT_EQ(consumer.m_data, data.substr(0, kMiB + 15));
}

TEST_F(MemMapFileStreamTest, ImpossibleResizeAndMappingFailuresAreLoggedAtFail) {
  LogCapture log;
  const CBWString path = Write("small.bin", "hello");
  CMemMapFile file(path, CMemMapFile::FLAG_WRITE);
  ASSERT_TRUE(file.IsOpen());
  // One byte above the largest signed 32-bit value. The refusal leaves the size at 5.
  EXPECT_FALSE(file.ResizeFile(2147483648ull));
  EXPECT_TRUE(HasLine(log, LVL_FAIL, "Trying to resize the file to an unsupported size: 2147483648 (Max: 2147483647)"));
  EXPECT_EQ(file.GetFileSize(), 5u);

  CMemMapFile reader(path);
  EXPECT_EQ(reader.CreateMap(0, 100), nullptr);
  EXPECT_TRUE(HasLine(log, LVL_FAIL,
                      "Offset 0 + map size 100 goes beyond end of file of size 5 in " + std::string(path.c_str())));

  // The file vanishes under an open stream: the next window cannot be mapped.
  CMemMapFileStream stream(path);
  std::filesystem::remove(root() / "small.bin");
  char buffer[5];
  size_t count = sizeof(buffer);
  EXPECT_FALSE(stream.ProduceData(buffer, &count));
  // The system's reason follows the message.
  bool bWithReason = false;
  // The message must begin with this text, and the system's reason is looked up with strerror
  // because its wording depends on the platform.
  const std::string strOpenFailed = "Failed to open '" + std::string(path.c_str()) + "'.  modeAccess=1 (";
  for (const auto& line : log.Lines()) {
    bWithReason = bWithReason || (line.level == LVL_FAIL && line.message.rfind(strOpenFailed, 0) == 0 &&
                                  line.message.find(std::strerror(ENOENT)) != std::string::npos);
  }
  EXPECT_TRUE(bWithReason);

  // Writing up to the size limit: the window that would cross it is refused.
  const CBWString limitPath = PathOf("limit.bin");
  CMemMapFileStream writer(limitPath, CMemMapFile::FLAG_WRITE_NEW_FILE);
  log.Clear();
  // Starting from an empty file, this one request would end a single byte past the limit.
  EXPECT_EQ(writer.LockConsumerBuffer(static_cast<size_t>(2147483648ull)), nullptr);
  EXPECT_TRUE(HasLine(log, LVL_FAIL, "Trying to resize the file to an unsupported size: 2147483648 (Max: 2147483647)"));
}

TEST_F(MemMapFileStreamTest, MissingFilesAndMisuseAreRefused) {
  LogCapture log;
  const CBWString missing = PathOf("missing.bin");
  // A failed open in the constructor still leaves a usable object without a file, so later calls
  // return false.
  CMemMapFileStream stream(missing);
  EXPECT_TRUE(HasLine(log, LVL_ERROR, "File '" + std::string(missing.c_str()) + "' doesn't exist for reading."));
  char buffer[4];
  size_t count = sizeof(buffer);
  EXPECT_FALSE(stream.ProduceData(buffer, &count));
  EXPECT_TRUE(log.Contains("m_pFile is NULL"));

  log.Clear();
  CMemMapFileStream unnamed;
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(unnamed.Open(CBWString()));
  EXPECT_TRUE(log.Contains("spFile->IsOpen() is false"));

  CMemMapFileStream reader(Write("r.bin", "abc"));
  // Opened without flags, the stream is for reading only.
  EXPECT_FALSE(reader.ConsumeData("x", 1));
  EXPECT_TRUE(log.Contains("m_pFile->IsWritable() is false"));

  CMemMapFileStream writer(PathOf("w.bin"), CMemMapFile::FLAG_WRITE_NEW_FILE);
  ASSERT_NE(writer.LockConsumerBuffer(10), nullptr);
  // A lent buffer blocks copying until it is unlocked, as both would write at the same position.
  EXPECT_FALSE(writer.ConsumeData("x", 1));
  EXPECT_TRUE(log.Contains("!IsAnyBufferLocked() is false"));
  log.Clear();
  // Claiming 11 of 10 bytes is refused, consumes nothing and keeps the lock.
  EXPECT_FALSE(writer.UnlockConsumerBuffer(11));
  EXPECT_TRUE(HasLine(log, LVL_ERROR, "bytesConsumed=11 m_sizeConsumerBuffer=10"));
  EXPECT_EQ(writer.GetBytesConsumed(), 0u);
  // Unlocking with 0 gives the buffer back unused, so Close cuts the grown file down to nothing.
  ASSERT_TRUE(writer.UnlockConsumerBuffer(0));
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(std::filesystem::file_size(root() / "w.bin"), 0u);
}

}  // namespace
