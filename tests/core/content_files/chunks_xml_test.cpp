/*
 * Checks the chunk list format from both sides: CChunksXMLWriter turns a vector of chunks into a
 * document and CChunksXMLParser reads it back. The tests compare the chunks, the bytes of the file
 * and the log texts of refusals. The fixture supplies a temporary directory and one vector that
 * parses add to, so a test that parses repeatedly has to clear it or reckon with what it holds.
 * The writer refuses an existing file, so a test that writes one name repeatedly removes the file
 * first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/chunks_xml_writer.h"
#include "core/model/content_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

class ChunksXMLTest : public velmora_test::TempDirTest {
 protected:
  CBWString Path(const char* szName) const { return CBWString((root() / szName).string()); }

  // Parses a document text written to a file; the chunks go to m_vecChunks.
  bool ParseText(const std::string& strText) {
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the parser opens it.
    std::ofstream(root() / "chunks.xml", std::ios::trunc) << strText;
    return CChunksXMLParser::ParseChunksFile(Path("chunks.xml"), m_vecChunks);
  }

  // The parser appends and does not clear, and chunks completed before a failure stay in.
  ChunkVec m_vecChunks;
};

TEST_F(ChunksXMLTest, WriteThenReadGivesTheSameChunks) {
  CChunkPtr spFirst = CChunk::Create();
  ASSERT_TRUE(spFirst->SetHash(CBWString("58a5f416c057d52d4de01abf7169b2d6f32d5ca42c1f2f48b906b1d4f98d2b5d")));
  ASSERT_TRUE(spFirst->SetSize(6442450944ull));  // 6 GiB: sizes round-trip as 64-bit
  // More than a signed 32-bit number holds. The name sorts after the next one on purpose for the
  // comparison by index: files must come back in the order they were added.
  ASSERT_TRUE(spFirst->AddFile(CBWString("z-last.bin"), CBWString("h1"), 3221225472ull));  // 3 GiB
  ASSERT_TRUE(spFirst->AddFile(CBWString("a & <b> \"q\".txt"), CBWString(), 0));
  CChunkPtr spSecond = CChunk::Create();  // empty hash, size 0, no files
  CChunkPtr spThird = CChunk::Create();
  ASSERT_TRUE(spThird->SetSize(std::numeric_limits<uint64_t>::max()));
  // The reader turns a backslash into a slash, as ValuesThatConvert shows, so the paths below
  // match only because the chunk itself already holds sub/dir/f.
  ASSERT_TRUE(spThird->AddFile(CBWString("sub\\dir/f"), CBWString("h3"), 7));
  const ChunkVec vecWritten = {spFirst, spSecond, spThird};

  ASSERT_TRUE(CChunksXMLWriter::WriteChunksFile(vecWritten, Path("chunks.xml")));
  ASSERT_TRUE(CChunksXMLParser::ParseChunksFile(Path("chunks.xml"), m_vecChunks));
  ASSERT_EQ(m_vecChunks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CChunkPtr& a = vecWritten[i];
    const CChunkPtr& b = m_vecChunks[i];
    EXPECT_EQ(a->GetHash(), b->GetHash());
    EXPECT_EQ(a->GetSize(), b->GetSize());
    // Not stored in the document: the reader sets it to the directory of the file it read, so it
    // is compared with root() and not with the written chunk.
    EXPECT_EQ(b->GetChunkDir(), CBWString(root().string()));
    ASSERT_EQ(a->GetFiles().size(), b->GetFiles().size());
    for (size_t f = 0; f < a->GetFiles().size(); ++f) {
      EXPECT_EQ(a->GetFiles()[f].m_strPath, b->GetFiles()[f].m_strPath);
      EXPECT_EQ(a->GetFiles()[f].m_strHash, b->GetFiles()[f].m_strHash);
      EXPECT_EQ(a->GetFiles()[f].m_uSize, b->GetFiles()[f].m_uSize);
    }
  }
  const std::string text = velmora_test::ReadFile(root() / "chunks.xml");
  // A chunk without files still gets separate open and close tags, and an empty hash is written as
  // an empty attribute rather than left out.
  EXPECT_NE(text.find("\t<chunk hash=\"\" size=\"0\">\n\t</chunk>\n"), std::string::npos);
  EXPECT_NE(text.find("\t\t<file path=\"z-last.bin\" hash=\"h1\" size=\"3221225472\"/>\n"), std::string::npos);

  // Through a descriptor the same document, byte for byte, and the descriptor stays open.
  const int fd = open((root() / "by-descriptor.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CChunksXMLWriter::WriteChunksFile(vecWritten, fd, CBWString("by-descriptor.xml")));
  // Closing returns 0 only while the descriptor is open; had the writer closed it, this would give
  // -1.
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ(velmora_test::ReadFile(root() / "by-descriptor.xml"), text);
}

// The rule for the names a chunk list carries as themselves holds for the writer and reader
// as they are: a name it lets through is written and read back byte for byte, and one it
// refuses is not (the writer refuses it, or it comes back as another name).
TEST_F(ChunksXMLTest, ANameIsReadBackAsItselfExactlyWhenTheRuleSaysSo) {
  struct Case {
    const char* szCase;
    std::string strName;
    // The expected answer of the rule and, equally, of the real round trip; both are checked
    // against it.
    bool bCarried;
  };
  // XML 1.0 allows DEL, U+0085, U+FDD0 and U+1FFFE but not U+FFFE, U+FFFF, surrogates or most
  // control characters below 0x20, which divides much of this table. Some literals are split
  // before "char" because c is a hex digit and would be taken into the escape in front of it.
  const Case kCases[] = {
      {"plain", "state.dat", true},
      {"markup characters", "a & <b> \"q\" 'r'.txt", true},
      {"spaces at both ends", " spaced ", true},
      {"tab", "tab\there", true},
      {"newline", "new\nline", true},
      {"return", "car\rriage", true},
      {"return and newline", "crlf\r\n", true},
      {"DEL", "del\x7f", true},
      {"a C1 control (U+0085)", "next\xc2\x85line", true},
      {"the noncharacter U+FDD0",
       "non\xef\xb7\x90"
       "char",
       true},
      {"the noncharacter U+1FFFE", "plane\xf0\x9f\xbf\xbeone", true},
      {"U+FFFD", "replacement\xef\xbf\xbd", true},
      {"the noncharacter U+FFFE",
       "non\xef\xbf\xbe"
       "char",
       false},
      {"the noncharacter U+FFFF",
       "non\xef\xbf\xbf"
       "char",
       false},
      {"a backslash", "saves\\slot1.sav", false},
      {"a backslash at the end", "end\\", false},
      {"0x01", "one\x01", false},
      {"escape", "esc\x1b[0m", false},
      {"0x1f", "unit\x1f", false},
      {"not UTF-8", "bad\xff", false},
      {"a surrogate", "half\xed\xa0\x80", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szCase);
    // The function answers with a reason, and an empty one means the name can be carried; the
    // reason is printed if the check fails.
    EXPECT_EQ(c.bCarried, WhyChunkListCannotCarry(c.strName).empty()) << WhyChunkListCannotCarry(c.strName).c_str();
    CChunkPtr spChunk = CChunk::Create();
    ASSERT_TRUE(spChunk->AddFile(CBWString(c.strName.data(), c.strName.size()), CBWString("h"), 1));
    // The name as the chunk stores it, which may already differ from the one given. It is compared
    // as well, so a name changed on the way in does not count as carried.
    const std::string strWritten = spChunk->GetFiles()[0].m_strPath.GetUTF8();
    // Without this the writer would refuse from the second case on, because the file exists, and
    // the carried names would fail.
    fs::remove(root() / "names.xml");
    m_vecChunks.clear();
    LogCapture objLog;
    // The order protects the later steps: nothing is parsed if writing was refused, and the sizes
    // are checked before the first chunk and file are indexed below.
    const bool bRead = CChunksXMLWriter::WriteChunksFile({spChunk}, Path("names.xml")) &&
                       CChunksXMLParser::ParseChunksFile(Path("names.xml"), m_vecChunks) && m_vecChunks.size() == 1 &&
                       m_vecChunks[0]->GetFiles().size() == 1;
    const bool bSame =
        bRead && strWritten == c.strName && m_vecChunks[0]->GetFiles()[0].m_strPath.GetUTF8() == c.strName;
    // Holds in both directions: a carried name must come back the same, and a refused one must
    // not.
    EXPECT_EQ(c.bCarried, bSame);
  }
}

TEST_F(ChunksXMLTest, WriterRefusesExistingFileAndEmptyVector) {
  LogCapture capture;
  std::ofstream(root() / "taken.xml") << "precious";
  const ChunkVec vecOne = {CChunk::Create()};
  EXPECT_FALSE(CChunksXMLWriter::WriteChunksFile(vecOne, Path("taken.xml")));
  // The log names the full path, and the old content is untouched, so the refusal comes before the
  // file is opened for truncation.
  EXPECT_TRUE(capture.Contains("File '" + Path("taken.xml").GetUTF8() + "' already exists."));
  EXPECT_EQ(velmora_test::ReadFile(root() / "taken.xml"), "precious");

  // An empty vector is refused before a file is made, so no empty document is left behind.
  EXPECT_FALSE(CChunksXMLWriter::WriteChunksFile(ChunkVec(), Path("new.xml")));
  EXPECT_TRUE(capture.Contains("No chunks to write!"));
  EXPECT_FALSE(fs::exists(root() / "new.xml"));
  const int fd = open((root() / "empty.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Here open has already made the file, so the check is that nothing was written into it.
  EXPECT_FALSE(CChunksXMLWriter::WriteChunksFile(ChunkVec(), fd, CBWString("empty.xml")));
  close(fd);
  EXPECT_EQ(velmora_test::ReadFile(root() / "empty.xml"), "");
}

TEST_F(ChunksXMLTest, ReaderRulesTable) {
  struct Case {
    const char* name;
    const char* body;  // inside <chunks>...</chunks> unless it starts with '<?'
    bool ok;
    const char* message;  // an expected log text (substring), or ""
  };
  // A missing chunk size fails in the number conversion, while a missing path is reported by its
  // attribute name. A number has to be used up whole, so "12abc" fails instead of giving 12. The
  // -1 refused here for a file is accepted as the size of a chunk in ValuesThatConvert.
  const Case kCases[] = {
      {"empty hash and file without hash", "<chunk size=\"1\"><file path=\"p\" size=\"2\"/></chunk>", true, ""},
      {"chunk without size", "<chunk hash=\"h\"/>", false, "CInt::FromString"},
      {"file without path", "<chunk size=\"1\"><file hash=\"h\" size=\"2\"/></chunk>", false,
       "<file> missing required attribute 'path'."},
      {"negative file size", "<chunk size=\"1\"><file path=\"p\" size=\"-1\"/></chunk>", false,
       "Invalid value '-1' for attribute 'size' in <file>"},
      {"letters after digits", "<chunk size=\"1\"><file path=\"p\" size=\"12abc\"/></chunk>", false,
       "CInt::FromString"},
      {"unknown attribute", "<chunk size=\"1\" colour=\"red\"/>", false,
       "Unknown attribute 'colour' for element <chunk>"},
      {"unknown child", "<chunk size=\"1\"><files/></chunk>", false, "<files> is not a valid child of <chunk>"},
      {"case counts", "<Chunk size=\"1\"/>", false, "<Chunk> is not a valid child of <chunks>"},
      {"escaping path", "<chunk size=\"1\"><file path=\"../../etc/x\" size=\"2\"/></chunk>", false,
       "Refusing file path '../../etc/x'"},
      {"absolute path", "<chunk size=\"1\"><file path=\"/etc/x\" size=\"2\"/></chunk>", false,
       "Refusing file path '/etc/x'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    m_vecChunks.clear();
    EXPECT_EQ(ParseText(std::string("<chunks>") + c.body + "</chunks>"), c.ok);
    // An empty message means that the case has no log text to check.
    if (*c.message) {
      EXPECT_TRUE(capture.ContainsSubstring(c.message));
    }
  }
  // The loop wraps its bodies in a plain chunks element, so faults of the top element itself are
  // tried here.
  LogCapture capture;
  EXPECT_FALSE(ParseText("<chunks version=\"2\"/>"));
  EXPECT_TRUE(capture.Contains("Element 'chunks' takes no attributes"));
  EXPECT_FALSE(ParseText("<chunkz/>"));
  EXPECT_TRUE(capture.Contains("<chunkz> is not a valid top level element"));
}

TEST_F(ChunksXMLTest, NamespacesAndEntities) {
  // An element is matched by its local name; a prefixed attribute is unknown.
  ASSERT_TRUE(
      ParseText("<c:chunks xmlns:c=\"urn:velmora\"><c:chunk size=\"1\">"
                "<file path=\"a&amp;b&#x2F;c\" size=\"1\"/></c:chunk></c:chunks>"));
  ASSERT_EQ(m_vecChunks.size(), 1u);
  // The references are resolved by the time the path is stored: the second one, hex 2F, is a slash
  // and so separates a directory from a file.
  EXPECT_EQ(m_vecChunks[0]->GetFiles()[0].m_strPath, CBWString("a&b/c"));
  LogCapture capture;
  EXPECT_FALSE(ParseText("<chunks xmlns:c=\"urn:velmora\"><chunk c:size=\"1\"/></chunks>"));
  // The reported name begins with the namespace address and not with the prefix c, so c:size is
  // not taken for size.
  EXPECT_TRUE(capture.ContainsSubstring("Unknown attribute 'urn:velmora"));
}

TEST_F(ChunksXMLTest, ValuesThatConvert) {
  // Names of limits are accepted as numbers, a plus sign is allowed, and attributes may come in
  // any order.
  ASSERT_TRUE(
      ParseText("<chunks><chunk hash=\"h\" size=\"-1\"><file path=\"a\\b\" size=\"INT_MAX\"/>"
                "<file path=\"c\" size=\"+4\" hash=\"x\"/></chunk><chunk size=\"INT_MIN\"/></chunks>"));
  ASSERT_EQ(m_vecChunks.size(), 2u);
  // The -1 is extended to 64 bits before it becomes unsigned, which sets every bit and gives
  // 18446744073709551615.
  EXPECT_EQ(m_vecChunks[0]->GetSize(), std::numeric_limits<uint64_t>::max());  // sign widened
  EXPECT_EQ(m_vecChunks[0]->GetFiles()[0].m_strPath, CBWString("a/b"));
  EXPECT_EQ(m_vecChunks[0]->GetFiles()[0].m_uSize, 2147483647u);
  EXPECT_TRUE(m_vecChunks[0]->GetFiles()[0].m_strHash.empty());
  EXPECT_EQ(m_vecChunks[0]->GetFiles()[1].m_uSize, 4u);
  // Widened in the same way: -2147483648 becomes 18446744071562067968, not 2147483648.
  EXPECT_EQ(m_vecChunks[1]->GetSize(), static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)));
}

TEST_F(ChunksXMLTest, AppendsAndKeepsWhatWasCompletedBeforeARefusal) {
  // A chunk from an earlier load with a directory of its own, to show what a later parse does to
  // chunks it did not create.
  CChunkPtr spOld = CChunk::Create(CBWString("/elsewhere"));
  m_vecChunks.push_back(spOld);
  LogCapture capture;
  // The third chunk fails because its file has no path. It is not added although its own
  // attributes were good, and the fourth is not reached.
  EXPECT_FALSE(
      ParseText("<chunks><chunk hash=\"1\" size=\"1\"/><chunk hash=\"2\" size=\"2\"/>"
                "<chunk hash=\"3\" size=\"3\"><file size=\"1\"/></chunk><chunk hash=\"4\" size=\"4\"/></chunks>"));
  ASSERT_EQ(m_vecChunks.size(), 3u);  // the old one and the two completed ones
  EXPECT_EQ(m_vecChunks[2]->GetHash(), CBWString("2"));
  // The directory is reset only when the whole parse succeeds.
  EXPECT_EQ(spOld->GetChunkDir(), CBWString("/elsewhere"));
  // The failed parse left three chunks, and this one adds a fourth after them.
  ASSERT_TRUE(ParseText("<chunks><chunk hash=\"5\" size=\"5\"/></chunks>"));
  EXPECT_EQ(m_vecChunks.size(), 4u);
  // Success sets the directory on the whole vector, not just on the chunks read, so even the old
  // chunk now points to root().
  EXPECT_EQ(spOld->GetChunkDir(), CBWString(root().string()));
}

}  // namespace
