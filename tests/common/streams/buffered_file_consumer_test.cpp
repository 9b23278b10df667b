#include "common/streams/buffered_file_consumer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/fs/bw_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::ReadFile;

class BufferedFileConsumerTest : public velmora_test::TempDirTest {
 protected:
  CBWString MakeFile(const char* szName, const std::string& strOld) {
    m_dir->WriteFile(szName, strOld);
    return CBWString((root() / szName).c_str());
  }
};

// A document of megabytes, written line by line as the XML writer does: it goes into the
// file while it is written, never more than a bounded buffer behind (the document is never
// held whole in memory), and the file holds exactly its bytes once closed, whatever it held
// before. A piece larger than the buffer goes in whole.
TEST_F(BufferedFileConsumerTest, ADocumentGoesIntoItsFileAsItIsWrittenAndEndsAtItsBytes) {
  constexpr size_t kMiB = 1024 * 1024;
  const CBWString strPath = MakeFile("doc.xml", std::string(100, 'o'));
  std::string strExpected;
  CBufferedFileConsumer objOutput(strPath);
  for (size_t nLine = 0; strExpected.size() < 4 * kMiB; ++nLine) {
    const std::string strLine = "\t<file path=\"f" + std::to_string(nLine) + ".dat\" size=\"12\"/>\n";
    ASSERT_TRUE(objOutput.ConsumeData(strLine.data(), strLine.size()));
    strExpected += strLine;
  }
  const std::string strLarge(2 * kMiB + 7, 'L');
  ASSERT_TRUE(objOutput.ConsumeData(strLarge.data(), strLarge.size()));
  strExpected += strLarge;
  EXPECT_EQ(strExpected.size(), objOutput.GetBytesConsumed());
  const uintmax_t uOnDisk = std::filesystem::file_size(root() / "doc.xml");
  EXPECT_LE(uOnDisk, strExpected.size());
  EXPECT_GE(uOnDisk + kMiB, strExpected.size()) << "more than 1 MiB of the document held in memory";
  ASSERT_TRUE(objOutput.Close());
  EXPECT_EQ(strExpected, ReadFile(root() / "doc.xml"));

  // No bytes at all empty the file.
  const CBWString strEmpty = MakeFile("empty.xml", "old");
  CBufferedFileConsumer objNothing(strEmpty);
  ASSERT_TRUE(objNothing.Close());
  EXPECT_EQ("", ReadFile(root() / "empty.xml"));
}

// Given a descriptor, the consumer writes through it alone and leaves it open: the file
// need not have a name any more, and it ends at the document's bytes whatever it held.
TEST_F(BufferedFileConsumerTest, ADocumentGoesThroughTheDescriptorItIsGivenAndEndsAtItsBytes) {
  constexpr size_t kMiB = 1024 * 1024;
  MakeFile("doc.xml", std::string(3 * kMiB, 'o'));
  const int fd = open((root() / "doc.xml").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // No name to open: whatever reaches the file goes through the descriptor.
  std::filesystem::remove(root() / "doc.xml");
  std::string strExpected;
  {
    CBufferedFileConsumer objOutput(fd, CBWString("doc.xml"));
    for (size_t nLine = 0; strExpected.size() < 2 * kMiB; ++nLine) {
      const std::string strLine = "\t<file path=\"f" + std::to_string(nLine) + ".dat\" size=\"12\"/>\n";
      ASSERT_TRUE(objOutput.ConsumeData(strLine.data(), strLine.size()));
      strExpected += strLine;
    }
    // All but the last buffer's worth is in the file already.
    const size_t nIn = strExpected.size() - CBufferedFileConsumer::kBufferSize;
    std::string strSoFar(nIn, '\0');
    ASSERT_EQ(static_cast<ssize_t>(nIn), pread(fd, strSoFar.data(), nIn, 0));
    EXPECT_TRUE(strSoFar == strExpected.substr(0, nIn)) << "more than a buffer of the document held in memory";
    ASSERT_TRUE(objOutput.Close());
  }
  EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "the descriptor is the caller's and stays open";
  struct stat info {};
  ASSERT_EQ(0, fstat(fd, &info));
  ASSERT_EQ(strExpected.size(), static_cast<size_t>(info.st_size));
  std::string strRead(strExpected.size(), '\0');
  ASSERT_EQ(static_cast<ssize_t>(strRead.size()), pread(fd, strRead.data(), strRead.size(), 0));
  EXPECT_EQ(strExpected, strRead);
  close(fd);
}

// A full disk fails the document at Close with its cause, in the log and in fs_last_error,
// and what comes after the failed write is dropped.
TEST_F(BufferedFileConsumerTest, AFullDiskFailsTheDocumentAtCloseWithItsCause) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here to stand for a full disk: " << std::strerror(errno);
  velmora_test::LogCapture capture;
  CBufferedFileConsumer objOutput(fd, CBWString("chunks-1.xml"));
  const std::string strPiece(CBufferedFileConsumer::kBufferSize / 2 + 1, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(objOutput.ConsumeData(strPiece.data(), strPiece.size()));
  fs_set_last_error(std::string());
  EXPECT_FALSE(objOutput.Close());
  EXPECT_EQ(std::string(fs_last_error()), std::strerror(ENOSPC));
  EXPECT_TRUE(capture.ContainsSubstring("'chunks-1.xml' (" + std::string(std::strerror(ENOSPC)) + ")"));
  close(fd);
}

}  // namespace
