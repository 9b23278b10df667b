/*
 * Checks that CFileCompressor packs a folder into one stream of records and unpacks it again, and
 * that a refused import leaves the destination as it was. The fixture's Export and Import pass
 * data through one file, m_export, so a test can run them in turn or hand Import bytes of its own.
 * Those bytes come from Record, which writes the format independently of the exporter and can
 * therefore declare false sizes or hold bad paths. Results are compared as maps of relative path
 * to content, and the folder beside the destination is searched for leftovers.
 */
#include "core/librarian/file_compressor.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/streams/mem_map_file_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// Puts the lowest byte first whatever the host's byte order: 300 (0x12c) becomes 2c 01 00 00.
void AppendU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Works from the highest byte down, undoing AppendU32. The cast to unsigned char keeps a byte such
// as 0xff from being sign-extended over the bits already gathered. The caller must ensure that
// offset + 3 is inside the string.
uint32_t ReadU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

std::string Bzip2(const std::string& data) {
  // On entry size is the room in the output buffer, and bzip2 sets it to the length written. Its
  // worst case is 1% more than the input plus 600 bytes, so even empty data gets a 600-byte
  // buffer.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// One record written by hand: the path bytes as given, a declared size, the stream of data.
std::string Record(const std::string& path, const std::string& data, int64_t declaredSize = -1) {
  std::string out;
  AppendU32(out, static_cast<uint32_t>(path.size()));
  out += path;
  // A negative declaredSize stands for the real size, so 0 remains usable as a false claim about
  // data that isn't empty.
  AppendU32(out, static_cast<uint32_t>(declaredSize < 0 ? data.size() : declaredSize));
  AppendU32(out, 0);
  out += Bzip2(data);
  return out;
}

// Every regular file below a folder, by relative path, with its content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  // Links to folders are not followed, and empty folders leave no trace in the map, so tests that
  // care about either check for them separately.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) tree[entry.path().lexically_relative(dir).string()] = ReadFile(entry.path());
  }
  return tree;
}

class FileCompressorTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_export = root() / "save.export";
    m_dest = root() / "restored" / "save";
  }

  bool Export(const fs::path& dir) {
    CMemMapFileStream output;
    if (!output.Open(CBWString(m_export.string()), CMemMapFile::FLAG_WRITE_NEW_FILE)) return false;
    const bool bOk = CFileCompressor::CompressFilesInDir(CBWString(dir.string()), &output);
    // Close comes first so that it runs even when compression failed; its own failure also fails
    // the export.
    return output.Close() && bOk;
  }

  bool Import(const std::string* pBytes = nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below. Without pBytes, the file is read as the last
    // Export left it.
    if (pBytes != nullptr) std::ofstream(m_export, std::ios::binary | std::ios::trunc) << *pBytes;
    CMemMapFileStream input;
    if (!input.Open(CBWString(m_export.string()))) return false;
    return CFileCompressor::DecompressFilesToDir(CBWString(m_dest.string()), &input);
  }

  // Nothing but the destination (and the export file) is left beside it.
  void ExpectNoLeftovers() {
    // The parent folder must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(m_dest.parent_path())) {
      EXPECT_EQ(entry.path(), m_dest) << "left behind: " << entry.path();
    }
  }

  fs::path m_export;
  fs::path m_dest;
};

TEST_F(FileCompressorTest, RoundTripsNestedFoldersAndEmptyFiles) {
  const fs::path src = root() / "save";
  // The bytes.bin content is built with an explicit length of 4 because its first byte is NUL,
  // which would otherwise end the literal at once.
  std::map<std::string, std::string> want = {
      // Appended, not added: GCC 12 (-O2 and up) warns that moving a temporary string built
      // with + reads past the temporary's short-string buffer.
      {"game.sav", std::string(300000, 'g').append("end")},
      {"empty.txt", ""},
      {"slot1/meta.json", "{\"slot\":1}"},
      {"slot1/deep/er/empty", ""},
      {"slot1/deep/er/bytes.bin", std::string("\0\1\2\xff", 4)},
  };
  for (const auto& [path, content] : want) m_dir->WriteFile("save/" + path, content);
  fs::create_directories(src / "nothing" / "inside");
  // What the destination held before is replaced as a whole.
  m_dir->WriteFile("restored/save/stale.txt", "old");

  ASSERT_TRUE(Export(src));
  ASSERT_TRUE(Import());
  EXPECT_EQ(Tree(m_dest), want);
  EXPECT_FALSE(fs::exists(m_dest / "nothing")) << "an empty folder is not exported";
  ExpectNoLeftovers();

  // The first record's head: path length, path, size, and a compressed size of 0.
  const std::string bytes = ReadFile(m_export);
  // Folder iteration has no fixed order, so any of the files may come first; its path is read from
  // the record and looked up. For "game.sav", 8 bytes long, the size is at offset 12, the zero
  // field at 16 and the bzip2 stream at 20.
  const uint32_t uPathLength = ReadU32(bytes, 0);
  const std::string path = bytes.substr(4, uPathLength);
  ASSERT_EQ(want.count(path), 1u) << path;
  EXPECT_EQ(ReadU32(bytes, 4 + uPathLength), want[path].size());
  EXPECT_EQ(ReadU32(bytes, 8 + uPathLength), 0u);
  EXPECT_EQ(bytes.substr(12 + uPathLength, 3), "BZh");
}

TEST_F(FileCompressorTest, EmptyFolderAndEmptyStream) {
  fs::create_directories(root() / "empty" / "sub");
  ASSERT_TRUE(Export(root() / "empty"));
  EXPECT_EQ(fs::file_size(m_export), 0u);
  m_dir->WriteFile("restored/save/stale.txt", "old");
  const std::string none;
  // A stream without records is a valid export of an empty folder, so the import succeeds and
  // still replaces the destination: stale.txt must go.
  ASSERT_TRUE(Import(&none));
  EXPECT_TRUE(fs::is_directory(m_dest));
  EXPECT_TRUE(fs::is_empty(m_dest));
  ExpectNoLeftovers();
}

TEST_F(FileCompressorTest, ExportRefusesMissingFolderAndOversizedFile) {
  CMemMapFileStream output(CBWString((root() / "out").string()), CMemMapFile::FLAG_WRITE_NEW_FILE);
  EXPECT_FALSE(CFileCompressor::CompressFilesInDir(CBWString((root() / "absent").string()), &output));
  m_dir->WriteFile("file", "x");
  EXPECT_FALSE(CFileCompressor::CompressFilesInDir(CBWString((root() / "file").string()), &output));
  EXPECT_FALSE(CFileCompressor::CompressFilesInDir(CBWString(root().string()), nullptr));
  EXPECT_FALSE(CFileCompressor::DecompressFilesToDir(CBWString(m_dest.string()), nullptr));

  // 4 GiB does not fit the size field (a sparse file: nothing is really written).
  fs::create_directories(root() / "big");
  std::ofstream(root() / "big" / "huge.bin").close();
  // The size is 2^32, one more than a 32-bit field can hold; cut to 32 bits it would read as 0.
  fs::resize_file(root() / "big" / "huge.bin", 4294967296ull);
  LogCapture capture;
  EXPECT_FALSE(Export(root() / "big"));
  EXPECT_TRUE(
      capture.Contains("Can't compress file " + (root() / "big" / "huge.bin").string() + " of size 4294967296"));
}

TEST_F(FileCompressorTest, RefusesHostileOrDamagedFilesAndKeepsTheDestination) {
  // Each case puts this valid record ahead of the bad one, so the refusal comes after a file has
  // already been accepted.
  const std::string good = Record("ok.txt", "fine");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // part of the expected error line
  };
  // The cuts follow the record layout. For "second.txt", 7 bytes are the length field and 3 of the
  // 10 path bytes, while 16 bytes end 2 bytes into the 8 bytes of sizes. For "cut.txt" the head
  // takes 4 + 7 + 8 = 19 bytes, so 40 leaves 21 bytes of the stream. The path
  // "a/b/../../../evil.txt" goes down two folders and up three, ending one above its start.
  const std::vector<Case> kCases = {
      {"empty path", good + Record("", "x"), "the path is empty"},
      {"absolute path", good + Record("/tmp/evil.txt", "x"), "the path is absolute"},
      {"parent element", good + Record("../evil.txt", "x"), "leads out of its folder"},
      {"parent element deeper", good + Record("a/b/../../../evil.txt", "x"), "leads out of its folder"},
      {"backslash parent element", good + Record("a\\..\\..\\evil.txt", "x"), "leads out of its folder"},
      {"NUL in the path", good + Record(std::string("ok\0../../evil.txt", 17), "x"), "NUL"},
      {"invalid UTF-8", good + Record("bad\xff.txt", "x"), "not valid UTF-8"},
      {"absurd path length", good + std::string("\xff\xff\xff\x7f", 4) + "abc", "is longer than"},
      {"cut inside the path", good + Record("second.txt", "x").substr(0, 7), "path cut short"},
      {"cut inside the size fields", good + Record("second.txt", "x").substr(0, 16), "sizes cut short"},
      {"data shorter than declared", good + Record("short.txt", "abc", 10), "size 10 but only 3 bytes"},
      {"data longer than declared", good + Record("long.txt", "abcdef", 2), "more than its size of 2"},
      {"size 0 but data", good + Record("zero.txt", "abc", 0), "more than its size of 0"},
      {"stream cut short", good + Record("cut.txt", std::string(5000, 'c')).substr(0, 40), "cut.txt"},
      {"stream damaged",
       [&] {
         std::string r = Record("bad.txt", std::string(5000, 'd'));
         // Changes one byte inside the compressed stream and keeps the record's length and head
         // intact, so only decompression can notice the damage.
         r[r.size() - 20] ^= 0x55;
         return good + r;
       }(),
       "bad.txt"},
  };
  // This is two levels above the destination. A path that climbs only one level would land in
  // "restored", which ExpectNoLeftovers searches.
  const fs::path outside = root() / "evil.txt";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "restored");
    m_dir->WriteFile("restored/save/keep.txt", "precious");
    LogCapture capture;
    EXPECT_FALSE(Import(&c.bytes));
    // Matching the reason keeps a case from passing because the import was refused for something
    // else.
    EXPECT_TRUE(capture.ContainsSubstring(c.message));
    EXPECT_TRUE(capture.ContainsSubstring("is unchanged"));
    // The exact comparison also proves that ok.txt from the valid first record did not reach the
    // destination.
    EXPECT_EQ(Tree(m_dest), (std::map<std::string, std::string>{{"keep.txt", "precious"}}));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    ExpectNoLeftovers();
  }
}

TEST_F(FileCompressorTest, NeverWritesThroughALinkOutOfTheDestination) {
  // The destination holds a link out; a record below that link name lands in the new
  // folder, and the folder the link named is left alone.
  m_dir->WriteFile("elsewhere/keep.txt", "mine");
  fs::create_directories(m_dest);
  fs::create_symlink(root() / "elsewhere", m_dest / "out");
  // One record names a file that exists behind the link and the other a new one, so both
  // overwriting and creating through the link would show.
  const std::string bytes = Record("out/keep.txt", "overwritten") + Record("out/new.txt", "new");
  ASSERT_TRUE(Import(&bytes));
  EXPECT_EQ(ReadFile(root() / "elsewhere" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(root() / "elsewhere" / "new.txt"));
  // is_symlink looks at the entry itself and not at its target, so this shows that "out" is now a
  // real folder, which Tree can then descend into.
  EXPECT_FALSE(fs::is_symlink(m_dest / "out"));
  EXPECT_EQ(Tree(m_dest),
            (std::map<std::string, std::string>{{"out/keep.txt", "overwritten"}, {"out/new.txt", "new"}}));
}

}  // namespace
