/*
 * Checks the binary file stream by writing fields, comparing the raw bytes on disk and reading the
 * fields back in the same order. Writers sit in an inner scope or are closed explicitly, so their
 * data has reached the file before anything reads it. Other tests cover the read position, the
 * end-of-file state, opening modes and names that cannot be opened. Every file lives in the
 * fixture's temporary directory.
 */
#include "common/streams/file_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/bw_compact_string.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::LogCapture;
using velmora_test::ReadFile;

class FileStreamTest : public velmora_test::TempDirTest {
 protected:
  // Only builds the path; no file is created.
  CBWString PathOf(const char* szName) const { return CBWString((root() / szName).c_str()); }
};

TEST_F(FileStreamTest, WritesAndReadsValuesAndStrings) {
  const CBWString strPath = PathOf("values.bin");
  {
    CFileStream out(strPath, CFileStream::FLAG_WRITE | CFileStream::FLAG_TRUNCATE);
    ASSERT_TRUE(out.IsOpen());
    out.WriteInt(-2);
    out.WriteUnsignedInt(0x01020304u);
    out.WriteInt64(0x0102030405060708LL);
    out.WriteString("abc");
    out.WriteString(CBWString(""));
    out.WriteString(CBWString("x\0y", 3));
    // A null compact string is stored as a bare zero count, the same bytes as an empty string, and
    // a zero count reads back as null.
    out.WriteString(CBWCompactString());
    out.WriteString(CBWCompactString("caf\xC3\xA9"));
  }
  const std::string strBytes = ReadFile(strPath.c_str());
  // The length is passed because the literal contains zero bytes: 16 for the numbers, then each
  // string as a 4-byte count plus its text. The text after a hex escape is a separate literal
  // where it starts with a, b or c, since those are hex digits and would extend the escape.
  const std::string strExpected(
      "\xFE\xFF\xFF\xFF\x04\x03\x02\x01\x08\x07\x06\x05\x04\x03\x02\x01"
      "\x03\x00\x00\x00"
      "abc"
      "\x00\x00\x00\x00"
      "\x01\x00\x00\x00x"
      "\x00\x00\x00\x00"
      "\x05\x00\x00\x00"
      "caf\xC3\xA9",
      16 + 7 + 4 + 5 + 4 + 9);
  EXPECT_EQ(strBytes, strExpected);

  CFileStream in(strPath, CFileStream::FLAG_READ);
  ASSERT_TRUE(in.IsOpen());
  EXPECT_EQ(in.ReadInt(), -2);
  EXPECT_EQ(in.ReadUnsignedInt(), 0x01020304u);
  EXPECT_EQ(in.ReadInt64(), 0x0102030405060708LL);
  EXPECT_EQ(std::string(in.ReadCBWString().c_str()), "abc");
  std::unique_ptr<char[]> arrEmpty = in.ReadStringUTF8();
  EXPECT_EQ(arrEmpty[0], '\0');
  EXPECT_EQ(std::string(in.ReadCBWString().c_str()), "x");
  EXPECT_TRUE(in.ReadCBWCompactString().IsNull());
  EXPECT_EQ(in.ReadCBWCompactString(), "caf\xC3\xA9");
  EXPECT_TRUE(in.EndOfFile());
}

TEST_F(FileStreamTest, ReadsUCS2StringsAndRefusesUnknownEncodings) {
  const CBWString strPath = PathOf("ucs2.bin");
  {
    CFileStream out(strPath, CFileStream::FLAG_WRITE);
    // The count is in 16-bit units, not bytes: 3 units take 6 bytes. As UTF-8 they become 1, 2 and
    // 3 bytes long.
    const uint32_t uCount = 3;
    const uint16_t arrUnits[] = {0x0063, 0x00E9, 0x20AC};
    out.Write(reinterpret_cast<const char*>(&uCount), sizeof(uCount));
    out.Write(reinterpret_cast<const char*>(arrUnits), sizeof(arrUnits));
    out.WriteUnsignedInt(0);
  }
  CFileStream in(strPath, CFileStream::FLAG_READ);
  EXPECT_EQ(std::string(in.ReadString(CStream::ENCODING_UCS2).get()), "c\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(std::string(in.ReadStringUCS2().get()), "");
  EXPECT_EQ(in.ReadString(2), nullptr);
}

TEST_F(FileStreamTest, ReadsInPiecesUntilTheEnd) {
  const std::string strContent(2500, 'z');
  const CBWString strPath(m_dir->WriteFile("big.bin", strContent).c_str());
  CFileStream in(strPath, CFileStream::FLAG_READ);
  ASSERT_TRUE(in.IsOpen());
  // Moving to the end first gives ResetStream a position to undo.
  in.SeekEnd();
  EXPECT_EQ(in.GetLength(), 2500);
  in.ResetStream(0);
  EXPECT_FALSE(in.EndOfFile());
  EXPECT_EQ(in.GetReadPos(), 0);

  std::vector<char> vecBuffer(1024);
  std::vector<long> vecDelivered;
  for (int i = 0; i < 3; ++i) {
    const long nBefore = in.GetReadPos();
    in.Read(vecBuffer.data(), vecBuffer.size());
    const bool bEnd = in.EndOfFile();
    // The bytes delivered are measured by how far the position moved. The third read gets 2500 -
    // 2048 = 452 and is the one that sets the end-of-file state.
    vecDelivered.push_back(in.GetReadPos() - nBefore);
    EXPECT_EQ(bEnd, i == 2);
  }
  EXPECT_EQ(vecDelivered, (std::vector<long>{1024, 1024, 452}));

  LogCapture capture;
  // The marker shows that a read at the end overwrites the start of the buffer with a NUL instead
  // of leaving old data there.
  vecBuffer[0] = 'q';
  in.Read(vecBuffer.data(), vecBuffer.size());
  EXPECT_EQ(vecBuffer[0], '\0');
  EXPECT_TRUE(capture.Contains("CStream::Read found premature end of file trying to read 1024 bytes."));
}

TEST_F(FileStreamTest, OpensClosesAndRefusesNamesItCannotUse) {
  CFileStream missing(PathOf("missing.bin"), CFileStream::FLAG_READ);
  EXPECT_FALSE(missing.IsOpen());
  // The direction follows the requested flags, even though the open failed.
  EXPECT_TRUE(missing.IsInput());

  const std::string strReal = m_dir->WriteFile("real.bin", "data").string();
  // Cut at its NUL, this name would be the path of a file that exists. Staying closed proves that
  // the whole name is examined.
  CFileStream withNul(CBWString((strReal + std::string(1, '\0') + "x").c_str(), strReal.size() + 2),
                      CFileStream::FLAG_READ);
  EXPECT_FALSE(withNul.IsOpen());
  // The same object can then open another file; its stored name stays.
  withNul.Open(strReal.c_str(), true);
  EXPECT_TRUE(withNul.IsOpen());
  char arrData[4] = {};
  withNul.Read(arrData, 4);
  EXPECT_EQ(std::string(arrData, 4), "data");
  withNul.Close();
  EXPECT_FALSE(withNul.IsOpen());

  // With these flags the existing four bytes are kept and writing starts behind them.
  CFileStream appender(PathOf("real.bin"), CFileStream::FLAG_READ | CFileStream::FLAG_WRITE | CFileStream::FLAG_AT_END);
  ASSERT_TRUE(appender.IsOpen());
  EXPECT_EQ(appender.GetLength(), 4);
  appender.Write("++", 2);
  appender.Close();
  EXPECT_EQ(ReadFile(strReal), "data++");
}

}  // namespace
