/*
 * Runs the streaming zlib and bzip2 decompressors and the bzip2 compressor against the plain
 * libraries' one-shot calls, which build the reference streams and check the written ones. A
 * decompressor is a producer: it is started on an input producer and then drained, usually through
 * BufferedDataTransfer. The compressor is a consumer: it is started on an output consumer, fed,
 * and must be finished before its output is complete. The failure tests also look for the logged
 * text, so a changed log message or condition breaks them.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/compression/bzip2_compressor.h"
#include "common/compression/bzip2_decompressor.h"
#include "common/compression/zlib_decompressor.h"
#include "common/hash/sha256_hasher.h"
#include "common/streams/data_transfer.h"
#include "common/streams/mem_map_file.h"
#include "common/streams/mem_map_file_stream.h"
#include "tests/common/streams/memory_streams.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::CFailingUnlockProducer;
using velmora_test::CMemoryConsumer;
using velmora_test::CMemoryProducer;
using velmora_test::LogCapture;
using velmora_test::MakeTestBytes;

namespace {

// Expected for both formats whenever the input runs out before the stream's end marker.
constexpr const char* kEndOfInput =
    "Input producer has no more data, but we haven't finished producing output.  Either too much data was asked "
    "for, or the input producer is corrupt.";

std::string ZlibCompress(const std::string& data) {
  // compress2 reads size as the room in the buffer and overwrites it with the length written, so
  // the buffer starts at the worst case and is cut down afterwards.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string Bzip2Compress(const std::string& data) {
  // The room bzip2 asks for in the worst case is the input plus 1 % plus 600 bytes: 100 bytes of
  // data get 100 + 1 + 600 = 701.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

bool Bzip2Decompress(const std::string& compressed, size_t expectedSize, std::string& out) {
  // The spare byte keeps the buffer from being empty when no output is expected, and lets a stream
  // one byte too long show up as a longer result. Anything longer still doesn't fit and returns
  // false.
  unsigned size = static_cast<unsigned>(expectedSize + 1);
  out.assign(size, '\0');
  const int result = BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char*>(compressed.data()),
                                                static_cast<unsigned>(compressed.size()), 0, 0);
  out.resize(size);
  return result == BZ_OK;
}

// Reads everything a producer yields through BufferedDataTransfer.
bool Drain(CDataProducer* pProducer, std::string& out, BufferBhvr behaviour = LOCK_CONSUMER_BUFFERS) {
  // What arrived before a failure is still copied to out, replacing its old content, so the return
  // value must be checked before the data is used.
  CMemoryConsumer consumer;
  const bool bOk = BufferedDataTransfer(pProducer, &consumer, behaviour, 64 * 1024);
  out = consumer.m_data;
  return bOk;
}

// Traces print the number, so 0 in a failure message means zlib and 1 means bzip2.
enum class Format { kZlib, kBzip2 };

// One interface over both decompressors for the table tests.
struct Decompressor {
  explicit Decompressor(Format format) : format(format) {}
  bool Start(CDataProducer* p, size_t size) {
    return format == Format::kZlib ? zlib.StartDecompression(p, size) : bzip2.StartDecompression(p, size);
  }
  // The two arms point to different classes, so one is cast to the shared base and the other then
  // converts to it.
  CDataProducer* Get() { return format == Format::kZlib ? static_cast<CDataProducer*>(&zlib) : &bzip2; }
  bool Finish() { return format == Format::kZlib ? zlib.FinishDecompression() : bzip2.FinishDecompression(); }

  Format format;
  // Both decompressors are constructed, but only the one that format picks is ever started.
  CZlibDecompressor zlib;
  CBzip2Decompressor bzip2;
};

std::string Compress(Format format, const std::string& data) {
  return format == Format::kZlib ? ZlibCompress(data) : Bzip2Compress(data);
}

TEST(CompressionTest, DecompressorsRoundTripInSmallAndLargePieces) {
  // 3 MiB is exactly 48 of Drain's 64 KiB pieces; the extra 11 bytes make the last piece a partial
  // one.
  const std::string data = MakeTestBytes(3 * 1024 * 1024 + 11);
  for (Format format : {Format::kZlib, Format::kBzip2}) {
    // Seven bytes is less than bzip2's stream header and first block marker (4 + 6 bytes), so
    // decoding must survive a refill in the middle of them.
    for (size_t inputBuffer : {size_t{7}, size_t{4096}, size_t{1024 * 1024}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " input buffer " + std::to_string(inputBuffer));
      CMemoryProducer input(Compress(format, data));
      Decompressor decompressor(format);
      ASSERT_TRUE(decompressor.Start(&input, inputBuffer));
      std::string out;
      ASSERT_TRUE(Drain(decompressor.Get(), out));
      EXPECT_EQ(out, data);
      EXPECT_EQ(decompressor.Get()->GetBytesProduced(), data.size());
      EXPECT_FALSE(decompressor.Get()->HasMoreDataToProduce());
      // The input must be used up to its last byte, with the stream's trailing checksum read too.
      EXPECT_FALSE(input.HasMoreDataToProduce());
    }
  }
}

TEST(CompressionTest, SmallReadsStopAtTheEndOfTheStream) {
  LogCapture log;
  CMemoryProducer input(ZlibCompress("0123456789"));
  CZlibDecompressor decompressor;
  ASSERT_TRUE(decompressor.StartDecompression(&input));
  std::vector<size_t> counts;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    char buffer[4];
    // The count goes in as the room offered and comes back as the bytes delivered, so it is set
    // anew for each read: ten bytes come as 4, 4 and 2.
    size_t count = sizeof(buffer);
    ASSERT_TRUE(decompressor.ProduceData(buffer, &count));
    counts.push_back(count);
    out.append(buffer, count);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(out, "0123456789");
  EXPECT_FALSE(decompressor.HasMoreDataToProduce());
  char buffer[4];
  size_t count = sizeof(buffer);
  // Reaching the end already released the decompressor's working state, without a call to
  // FinishDecompression, so one more read fails instead of giving zero bytes.
  EXPECT_FALSE(decompressor.ProduceData(buffer, &count));
  EXPECT_TRUE(log.Contains("m_pOper is NULL"));
}

// Compressed streams back to back in one file: each decompressor stops at its stream's end.
class CompressionFileTest : public velmora_test::TempDirTest {};

TEST_F(CompressionFileTest, StreamsBackToBackInOneFileAreReadOneAfterTheOther) {
  for (Format format : {Format::kZlib, Format::kBzip2}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::string first = MakeTestBytes(200000, 1);
    const std::string second = MakeTestBytes(300000, 2);
    const auto path = m_dir->WriteFile("two.bin", Compress(format, first) + Compress(format, second) + "tail");
    // Both decompressors share this stream, so the second starts wherever the first left the read
    // position.
    CMemMapFileStream input(CBWString(path.string()));
    std::string out;
    {
      Decompressor decompressor(format);
      ASSERT_TRUE(decompressor.Start(&input, 1024));
      ASSERT_TRUE(Drain(decompressor.Get(), out));
      EXPECT_EQ(out, first);
    }
    {
      Decompressor decompressor(format);
      // This 1 MiB buffer is larger than all that is left in the file (the second stream holds
      // only 300,000 bytes before compression), so the decompressor sees the tail as well. It must
      // give back what it didn't use, or the read of "tail" below would fail.
      ASSERT_TRUE(decompressor.Start(&input, 1024 * 1024));
      ASSERT_TRUE(Drain(decompressor.Get(), out));
      EXPECT_EQ(out, second);
    }
    CBWString tail;
    ASSERT_TRUE(input.ProduceUTF8String(tail, 4));
    EXPECT_EQ(tail, CBWString("tail"));
  }
}

TEST_F(CompressionFileTest, CompressorWritesAStreamThatBothLibrariesRead) {
  const std::string data = MakeTestBytes(2 * 1024 * 1024 + 5);
  const CBWString path((root() / "out.bz2").string());
  {
    CMemMapFileStream output(path, CMemMapFile::FLAG_WRITE_NEW_FILE);
    CBzip2Compressor compressor;
    ASSERT_TRUE(compressor.StartCompression(&output, 4096));
    CMemoryProducer source(data);
    ASSERT_TRUE(BufferedDataTransfer(&source, &compressor, LOCK_CONSUMER_BUFFERS, 100000));
    // The end of the stream is written only here, so this must come before the file is closed and
    // read back.
    ASSERT_TRUE(compressor.FinishCompression());
    EXPECT_EQ(compressor.GetBytesConsumed(), data.size());
    ASSERT_TRUE(output.Close());
  }
  std::string decompressed;
  ASSERT_TRUE(Bzip2Decompress(velmora_test::ReadFile(root() / "out.bz2"), data.size(), decompressed));
  EXPECT_EQ(decompressed, data);

  CMemMapFileStream input(path);
  CBzip2Decompressor decompressor;
  ASSERT_TRUE(decompressor.StartDecompression(&input));
  // Uses the other locking mode, which the remaining tests leave out. Drain replaces the text from
  // the library check above, so the comparison really tests this decompressor.
  ASSERT_TRUE(Drain(&decompressor, decompressed, LOCK_PRODUCER_BUFFERS));
  EXPECT_EQ(decompressed, data);
}

TEST(CompressionTest, AnEmptyInputGivesAValidEmptyStream) {
  CMemoryConsumer output;
  {
    CBzip2Compressor compressor;
    ASSERT_TRUE(compressor.StartCompression(&output));
    ASSERT_TRUE(compressor.FinishCompression());
    // Finishing a second time is allowed and also reports success.
    ASSERT_TRUE(compressor.FinishCompression());
  }
  std::string decompressed("x");
  ASSERT_TRUE(Bzip2Decompress(output.m_data, 0, decompressed));
  EXPECT_TRUE(decompressed.empty());
}

struct CorruptCase {
  const char* name;
  Format format;
  // Takes the valid compressed stream and returns the damaged one. As a plain function pointer it
  // accepts only lambdas without captures.
  std::string (*make)(const std::string& compressed);
  const char* message;
};

TEST(CompressionTest, CorruptAndTruncatedInputFailsWithAClearError) {
  const std::string data = MakeTestBytes(500000);
  // The bzip2 truncation cuts 10 bytes, the size of the stream's footer (6-byte end marker, 4-byte
  // checksum), so a stream must fail even when nearly all its data is there.
  const CorruptCase kCases[] = {
      {"zlib garbage", Format::kZlib, [](const std::string&) { return std::string("not a zlib stream at all"); },
       "zlib inflate ERROR: Data Error"},
      {"zlib flipped byte", Format::kZlib,
       [](const std::string& c) {
         std::string s = c;
         // XOR with a nonzero value always changes the byte, whatever it was.
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x55);
         return s;
       },
       "zlib inflate ERROR: Data Error"},
      {"zlib truncated", Format::kZlib, [](const std::string& c) { return c.substr(0, c.size() / 2); }, kEndOfInput},
      {"zlib empty", Format::kZlib, [](const std::string&) { return std::string(); }, kEndOfInput},
      {"bzip2 garbage", Format::kBzip2, [](const std::string&) { return std::string("not a bzip2 stream at all"); },
       "BZ2_bzDecompress ERROR: Stream doesn't begin with magic bytes."},
      {"bzip2 flipped byte", Format::kBzip2,
       [](const std::string& c) {
         std::string s = c;
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x55);
         return s;
       },
       "BZ2_bzDecompress ERROR: Data integrity error."},
      {"bzip2 truncated", Format::kBzip2, [](const std::string& c) { return c.substr(0, c.size() - 10); }, kEndOfInput},
  };
  for (const CorruptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CMemoryProducer input(c.make(Compress(c.format, data)));
    Decompressor decompressor(c.format);
    // Starting succeeds even on garbage or empty input; the damage shows only once data is pulled.
    ASSERT_TRUE(decompressor.Start(&input, 4096));
    std::string out;
    EXPECT_FALSE(Drain(decompressor.Get(), out));
    EXPECT_TRUE(log.Contains(c.message));
    // After a failed read, finishing still succeeds and the input's buffer must no longer be
    // locked.
    EXPECT_TRUE(decompressor.Finish());
    EXPECT_FALSE(input.IsProducerBufferLocked());
  }
}

TEST(CompressionTest, StartRefusesBadArguments) {
  LogCapture log;
  // Declared before the compressor, which is left unfinished here, so that it is destroyed after
  // it.
  CMemoryConsumer output;
  CBzip2Compressor compressor;
  EXPECT_FALSE(compressor.StartCompression(&output, 0));
  EXPECT_TRUE(log.Contains("uiOutputBufferSize > 0 is false"));
  // The refused start left nothing behind, so this one works; the next is refused because a stream
  // is now open.
  ASSERT_TRUE(compressor.StartCompression(&output));
  EXPECT_FALSE(compressor.StartCompression(&output));
  // The logged condition has its macros expanded, and __null is what GCC and Clang make of NULL.
  EXPECT_TRUE(log.Contains("m_pOutputConsumer == __null is false"));

  CMemoryProducer input("x");
  CZlibDecompressor zlib;
  EXPECT_FALSE(zlib.StartDecompression(nullptr));
  EXPECT_TRUE(log.Contains("Handed in NULL pInputProducer"));
  EXPECT_FALSE(zlib.StartDecompression(&input, 0));
  EXPECT_TRUE(log.Contains("uiInputBufferSize > 0 is false"));
}

// The last compressed bytes reach the consumer only with the final unlock.
TEST(CompressionTest, AFailedFinalUnlockFailsFinishCompression) {
  LogCapture log;
  CSHA256Hasher notStarted;  // refuses bytes, so unlocking its lent buffer fails
  CMemoryConsumer output;
  CBzip2Compressor compressor;
  ASSERT_TRUE(compressor.StartCompression(&notStarted));
  // This succeeds although the hasher takes no bytes, so a caller learns of the loss only from
  // FinishCompression.
  ASSERT_TRUE(compressor.ConsumeData("hello", 5));
  EXPECT_FALSE(compressor.FinishCompression());
  EXPECT_TRUE(
      log.Contains("Call m_pOutputConsumer->UnlockConsumerBuffer(m_pOper->bytesConsumedByOutputBuffer) failed"));
  // The stream is over: a new one can be started.
  EXPECT_TRUE(compressor.StartCompression(&output));
}

// The input is given back at the end of the stream; if that fails the position is unknown.
TEST(CompressionTest, AFailedInputUnlockFailsTheEndOfDecompression) {
  for (Format format : {Format::kZlib, Format::kBzip2}) {
    SCOPED_TRACE(static_cast<int>(format));
    LogCapture log;
    CMemoryProducer inner(Compress(format, "abc"));
    CFailingUnlockProducer input(&inner);
    input.m_bFailUnlock = true;
    Decompressor decompressor(format);
    ASSERT_TRUE(decompressor.Start(&input, 1024));
    // Larger than the three bytes of "abc", so the first read already reaches the stream's end and
    // the failing unlock.
    char buffer[16];
    size_t count = sizeof(buffer);
    EXPECT_FALSE(decompressor.Get()->ProduceData(buffer, &count));
    EXPECT_TRUE(
        log.Contains("Call m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer) failed"));
    // A loop that reads while there is more data therefore stops after the failure.
    EXPECT_FALSE(decompressor.Get()->HasMoreDataToProduce());
  }
}

}  // namespace
