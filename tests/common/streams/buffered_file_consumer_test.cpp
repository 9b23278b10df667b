#include "common/streams/buffered_file_consumer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace
