/*
 * Builds small chunk archives in memory, unpacks them with CChunkArchiveReader into a layer folder
 * inside a temporary folder, and checks the files on disk, the list in the chunk, the progress
 * count and the error log. RawRecords lays out the record bytes, Deflate compresses them, and the
 * fixture's Extract writes the result to disk and runs the reader on it. The damage or hostile
 * content goes in before or after compression, depending on which layer of the reader a test aims
 * at. Two tests go through CChunk::ExtractArchive instead, to cover what the chunk adds: its own
 * hash, and uninstalling what was extracted.
 */
#include "core/model/chunk_archive_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/hash/sha256_hasher.h"
#include "core/model/change_progress.h"
#include "core/model/chunk.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// Marks a Record whose header should state the true content length. RawRecords swaps it for
// content.size(), so the one size a test cannot claim is the largest 64-bit value itself.
constexpr uint64_t kActualSize = std::numeric_limits<uint64_t>::max();

// One archive entry as a test describes it. The claimed size is kept apart from the content so
// that a header can lie about how many bytes follow.
struct Record {
  std::string path;
  std::string content;
  uint64_t claimedSize = kActualSize;  // the size written in the record header
};

// Appends the lowest bytes of the value, least significant first: 258 in two bytes becomes 02 01.
// Higher bytes are dropped without notice, so a path longer than 65535 bytes would get a wrong
// length field.
void AppendLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Lays records end to end with no separator or count: two bytes of path length, eight bytes of
// content size, the path, then the content. {"a.txt", "abc"} takes 2 + 8 + 5 + 3 = 18 bytes. The
// tests that cut archives short compute their offsets from this layout, so a change here must be
// carried over to them.
std::string RawRecords(const std::vector<Record>& records) {
  std::string raw;
  for (const Record& r : records) {
    AppendLE(raw, r.path.size(), 2);
    AppendLE(raw, r.claimedSize == kActualSize ? r.content.size() : r.claimedSize, 8);
    raw += r.path;
    raw += r.content;
  }
  return raw;
}

// Compresses into one zlib stream. compressBound gives the worst-case length, and compress2
// overwrites size with the length really used.
std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  // EXPECT_EQ rather than ASSERT_EQ, because the ASSERT macros return without a value and cannot
  // be used in a function that returns a string.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), Z_BEST_COMPRESSION),
            Z_OK);
  // Without this cut the string would keep the unused zero bytes of the worst-case buffer after
  // the stream.
  out.resize(size);
  return out;
}

// Makes n bytes that look random but are the same on each run, from a fixed seed and a linear
// congruential step that wraps at 32 bits. The top byte is taken because the low bits of such a
// generator repeat after short periods.
std::string Patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Every path below the folder, files and folders, relative to it with '/' between elements.
std::vector<std::string> EntriesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  // Directory iteration has no fixed order, so the list is sorted to be comparable with a literal
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a fresh destination folder and the helpers that write an archive and unpack it
// there.
class ChunkArchiveReaderTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the destination is built from root().
    TempDirTest::SetUp();
    m_dest = root() / "product" / "layer";
    fs::create_directories(m_dest);
  }

  // Each call overwrites the same archive file. The stream is a temporary, so it is flushed and
  // closed at the end of the statement, before a reader opens the path.
  CBWString WriteArchive(const std::string& bytes) {
    const fs::path path = root() / "chunk.archive";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return CBWString(path.string());
  }

  // Creates the chunk before extracting and hands it back even on failure, so that a test can see
  // which records were listed before the reader gave up.
  bool Extract(const std::string& archiveBytes, CChunkPtr& spChunk, CChangeProgress* pProgress = nullptr) {
    spChunk = CChunk::Create(CBWString(m_dest.string()));
    return CChunkArchiveReader::Extract(WriteArchive(archiveBytes), CBWString(m_dest.string()), spChunk, pProgress);
  }

  // Every file below the temporary folder, outside the layer folder and the archive.
  std::vector<fs::path> FilesOutsideLayer() const {
    // Folders are not reported, so a test that cares about a stray folder must look for it itself.
    // The iterator does not descend into linked folders, but a file written through a link still
    // shows up under its real place if that lies below root().
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (!e.is_regular_file() || e.path().filename() == "chunk.archive") continue;
      if (e.path().string().rfind(m_dest.string(), 0) == 0) continue;
      out.push_back(e.path());
    }
    return out;
  }

  // Lies two levels below root(), so a record such as "../escape.txt" that did get out would land
  // in "product", still within the temporary folder and where FilesOutsideLayer finds it.
  fs::path m_dest;
};

TEST_F(ChunkArchiveReaderTest, ExtractsEveryRecordAndCountsProgress) {
  // The extra 17 bytes make the last step a partial one.
  const std::string big = Patterned(3 * 1024 * 1024 + 17);  // spans several 1 MiB steps
  fs::create_directories(m_dest / "sub");
  std::ofstream(m_dest / "a.txt") << "an older, longer content that must be replaced";
  // Another name for the file there: the new file replaces it rather than writing into it.
  fs::create_hard_link(m_dest / "a.txt", root() / "other-name");
  const std::vector<Record> records = {{"a.txt", "abc"}, {"sub/dir/big.bin", big}, {"empty", ""}};

  CChunkPtr spChunk;
  CChangeProgress progress;
  ASSERT_TRUE(Extract(Deflate(RawRecords(records)), spChunk, &progress));

  EXPECT_EQ(ReadFile(m_dest / "a.txt"), "abc");
  EXPECT_EQ(ReadFile(m_dest / "sub/dir/big.bin"), big);
  EXPECT_TRUE(fs::exists(m_dest / "empty"));
  EXPECT_EQ(fs::file_size(m_dest / "empty"), 0u);
  // Progress counts content bytes after decompression: 3 + 3145745 + 0 = 3145748. Headers, paths
  // and the compressed size play no part.
  EXPECT_EQ(progress.m_uBytesInstalled.load(), 3 + big.size());
  EXPECT_EQ(ReadFile(root() / "other-name"), "an older, longer content that must be replaced");
  ASSERT_EQ(spChunk->GetFiles().size(), 3u);
  EXPECT_EQ(spChunk->GetFiles()[1].m_strPath, CBWString("sub/dir/big.bin"));
  // The reader fills in the files but leaves the chunk's own hash unset; CChunk::ExtractArchive is
  // what computes or stamps it.
  EXPECT_TRUE(spChunk->GetHash().empty());
  // Each entry holds the size and SHA-256 of the bytes written for it.
  for (const CChunk::File& file : spChunk->GetFiles()) {
    CBWString strHashOnDisk;
    ASSERT_TRUE(CSHA256Hasher::HashFile(CBWString((m_dest / file.m_strPath.GetUTF8()).c_str()), strHashOnDisk));
    EXPECT_EQ(file.m_strHash, strHashOnDisk) << file.m_strPath.GetUTF8();
    EXPECT_EQ(file.m_uSize, fs::file_size(m_dest / file.m_strPath.GetUTF8())) << file.m_strPath.GetUTF8();
  }

  // Without a progress record the same archive extracts the same way.
  CChunkPtr spAgain;
  // This run also finds the files of the first one in place and must replace them.
  EXPECT_TRUE(Extract(Deflate(RawRecords(records)), spAgain, nullptr));
}

TEST_F(ChunkArchiveReaderTest, BytesAfterTheStreamAreIgnored) {
  CChunkPtr spChunk;
  // The garbage is added after compression, so it follows a complete zlib stream and the reader
  // must stop at the end of that stream.
  ASSERT_TRUE(Extract(Deflate(RawRecords({{"x", "12345"}})) + "trailing garbage", spChunk));
  EXPECT_EQ(ReadFile(m_dest / "x"), "12345");
}

TEST_F(ChunkArchiveReaderTest, TruncatedAndCorruptArchivesFail) {
  const std::string good = RawRecords({{"one.txt", "first"}, {"two.txt", "second file"}});
  // Offset of the second record: the first takes 2 + 8 header bytes, 7 for "one.txt" and 5 for
  // "first", 22 in all. Cutting at 22 + 1 leaves half a path length, at 22 + 5 three of the eight
  // size bytes, and at 22 + 12 two of the seven path bytes.
  const size_t secondStart = 2 + 8 + 7 + 5;
  struct Case {
    const char* name;
    std::string archive;
    const char* message;  // a substring of an ERROR line
  };
  std::string flipped = Deflate(good);
  flipped[flipped.size() / 2] ^= 0x55;
  const std::string deflated = Deflate(good);
  // The first five cases are cut before compression, so the zlib stream is whole and it is the
  // record parsing that must notice. The last four are faulty as compressed files.
  const Case kCases[] = {
      {"no records", Deflate(""), "chunk archive record 0: path length cut short (0 of 2 bytes)"},
      {"inside path length", Deflate(good.substr(0, secondStart + 1)), "chunk archive record 1: path length cut short"},
      {"inside size", Deflate(good.substr(0, secondStart + 5)), "chunk archive record 1: content size cut short"},
      {"inside path", Deflate(good.substr(0, secondStart + 12)), "chunk archive record 1: path cut short"},
      {"inside content", Deflate(good.substr(0, good.size() - 3)),
       "chunk archive record 1: size 11 but only 8 bytes in the archive"},
      {"compressed file cut", deflated.substr(0, deflated.size() / 2), ""},
      {"corrupt deflate data", flipped, ""},
      {"not zlib at all", std::string("plain text, no zlib header"), ""},
      {"empty file", std::string(), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    CChunkPtr spChunk;
    EXPECT_FALSE(Extract(c.archive, spChunk));
    // An empty message means that only the failure is checked, not its wording.
    if (*c.message) {
      EXPECT_TRUE(capture.ContainsSubstring(c.message));
    }
    // Only records completed before the failure are listed.
    EXPECT_LE(spChunk->GetFiles().size(), 1u);
  }
  // The record cut inside its content leaves the shortened file behind.
  CChunkPtr spChunk;
  EXPECT_FALSE(Extract(Deflate(good.substr(0, good.size() - 3)), spChunk));
  // The full content is 11 bytes and the archive held 8 of them. A failed extraction does not roll
  // back, so a caller must expect partial files.
  EXPECT_EQ(ReadFile(m_dest / "two.txt"), "second f");
}

TEST_F(ChunkArchiveReaderTest, ClaimedHugeSizeInTinyArchiveFailsCleanly) {
  LogCapture capture;
  CChunkPtr spChunk;
  // 5 GiB does not fit in 32 bits, so the exact figure in the message also shows that the size is
  // carried in 64 bits.
  const uint64_t huge = 5ull * 1024 * 1024 * 1024;
  EXPECT_FALSE(Extract(Deflate(RawRecords({{"huge.bin", "0123456789", huge}})), spChunk));
  EXPECT_TRUE(capture.ContainsSubstring("chunk archive record 0: size 5368709120 but only 10 bytes in the archive"));
  // The claimed size must not be reserved on disk up front: the file may grow only with the bytes
  // that really arrive.
  EXPECT_LT(fs::file_size(m_dest / "huge.bin"), 2u * 1024 * 1024);
}

TEST_F(ChunkArchiveReaderTest, HostilePathsAreRefusedAndNothingLandsOutside) {
  const fs::path outside = root() / "product" / "outside";
  fs::create_directories(outside);
  // A folder link inside the layer that points to its sibling. A path such as "link/escape.txt"
  // looks harmless as text, so the refusal has to come from looking at the disk.
  fs::create_symlink(outside, m_dest / "link");
  struct Case {
    std::string path;
    std::string message;
  };
  // An absolute path into this test's own folder, so that a fault could not touch any other.
  const std::string strAbsolute = (root() / "absolute.txt").string();
  const Case kCases[] = {
      {strAbsolute, "refusing path '" + strAbsolute + "': the path is absolute"},
      {"../escape.txt", "refusing path '../escape.txt': the path leads out of its folder"},
      {"a/../../escape.txt", "leads out of its folder"},
      {"a\\..\\..\\escape.txt", "leads out of its folder"},
      {"..", "leads out of its folder"},
      {"", "the path is empty"},
      {std::string("a\0b", 3), "the path holds a NUL byte"},
      {"bad\xff.txt", "the path is not valid UTF-8"},
      {"link/escape.txt", "'link/escape.txt' goes through a link"},
      {"link/new/deeper/escape.txt", "goes through a link"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    LogCapture capture;
    CChunkPtr spChunk;
    // The good record comes first, so that exactly one listed file proves that the reader got as
    // far as the bad path and listed nothing for it.
    EXPECT_FALSE(Extract(Deflate(RawRecords({{"fine.txt", "ok"}, {c.path, "evil"}})), spChunk));
    EXPECT_TRUE(capture.ContainsSubstring(c.message));
    ASSERT_EQ(spChunk->GetFiles().size(), 1u);
  }
  EXPECT_TRUE(FilesOutsideLayer().empty());
  // Needed besides the check above, which sees regular files only and would miss an empty folder.
  EXPECT_FALSE(fs::exists(outside / "new")) << "no folder is made behind a link before the refusal";
  EXPECT_FALSE(fs::exists(strAbsolute));
}

// Both slashes separate elements, and empty and "." elements drop out, so "a/./b/." becomes "a/b".
// A ".." counts only as a whole element, which is why "..a/b../.c" stays as it is. A path with
// nothing left names the folder itself and is refused.
TEST_F(ChunkArchiveReaderTest, RecordPathsAreWrittenAndListedInTheirNormalForm) {
  struct Case {
    std::string path;
    std::string normal;   // the name written and listed; "" when the archive is refused
    std::string message;  // for a refusal, a substring of its ERROR line
  };
  const Case kCases[] = {
      {"plain.txt", "plain.txt", ""},
      {"dir/file", "dir/file", ""},
      {"dirsu\\.\\fbtxt", "dirsu/fbtxt", ""},
      {"dir\\sub\\file", "dir/sub/file", ""},
      {"./lead.txt", "lead.txt", ""},
      {".\\lead.txt", "lead.txt", ""},
      {"a//b", "a/b", ""},
      {"a\\\\/b", "a/b", ""},
      {"a/./b/.", "a/b", ""},
      {"trail/", "trail", ""},
      {"..a/b../.c", "..a/b../.c", ""},
      {".", "", "chunk archive record 1: refusing path '.': the path names the folder itself"},
      {"./", "", "refusing path './': the path names the folder itself"},
      {".\\.//.", "", "the path names the folder itself"},
      {"./../x", "", "refusing path './../x': the path leads out of its folder"},
      {"a\\.\\..\\..\\x", "", "the path leads out of its folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Several spellings end in the same name, "a/b" for one, and the content is the same each
    // time. A file left by an earlier case would let a later one pass without having written
    // anything.
    fs::remove_all(m_dest);
    fs::create_directories(m_dest);
    LogCapture capture;
    CChunkPtr spChunk;
    const bool bExtracted = Extract(Deflate(RawRecords({{"first", "1"}, {c.path, "abc"}})), spChunk);
    if (c.normal.empty()) {
      EXPECT_FALSE(bExtracted);
      EXPECT_TRUE(capture.ContainsSubstring(c.message));
      EXPECT_EQ(spChunk->GetFiles().size(), 1u);
      continue;
    }
    ASSERT_TRUE(bExtracted);
    ASSERT_EQ(spChunk->GetFiles().size(), 2u);
    EXPECT_EQ(spChunk->GetFiles()[1].m_strPath, CBWString(c.normal));
    EXPECT_EQ(ReadFile(m_dest / c.normal), "abc");
    EXPECT_TRUE(FilesOutsideLayer().empty());
  }
}

TEST_F(ChunkArchiveReaderTest, UninstallingAnExtractedChunkLeavesTheDestinationEmpty) {
  // A record's path may spell a folder several ways; each file goes where its listed name
  // says, so removing the listed names takes every file and folder the archive made.
  const std::vector<Record> records = {
      {"dirsu\\.\\fbtxt", "abc"}, {"dir/other", "d"}, {"./x//y/./z", "z"}, {"x/y\\q", "q"}};
  CChunkPtr spChunk = CChunk::ExtractArchive(WriteArchive(Deflate(RawRecords(records))), CBWString(m_dest.string()));
  ASSERT_TRUE(spChunk);
  // In the order EntriesBelow gives: '/' sorts before letters, so "dir/other" comes ahead of
  // "dirsu". The two spellings of "x/y" must meet in one folder.
  const std::vector<std::string> kWritten = {"dir", "dir/other", "dirsu", "dirsu/fbtxt", "x", "x/y", "x/y/q", "x/y/z"};
  EXPECT_EQ(EntriesBelow(m_dest), kWritten);
  EXPECT_TRUE(spChunk->Uninstall());
  EXPECT_TRUE(fs::is_directory(m_dest));
  EXPECT_EQ(EntriesBelow(m_dest), std::vector<std::string>());
}

// A link as the last element of a path is replaced by the new file, unlike a link used as a folder
// on the way, which makes the reader refuse the record.
TEST_F(ChunkArchiveReaderTest, LinkAtTargetIsReplacedNotWrittenThrough) {
  const fs::path outside = root() / "victim.txt";
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, m_dest / "file.txt");
  CChunkPtr spChunk;
  ASSERT_TRUE(Extract(Deflate(RawRecords({{"file.txt", "new"}})), spChunk));
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(m_dest / "file.txt"));
  EXPECT_EQ(ReadFile(m_dest / "file.txt"), "new");
}

TEST_F(ChunkArchiveReaderTest, NullChunkAndMissingArchive) {
  LogCapture capture;
  // Calls the reader directly, because the fixture's Extract never passes a null chunk or a
  // missing archive.
  EXPECT_FALSE(CChunkArchiveReader::Extract(WriteArchive(Deflate(RawRecords({{"a", "b"}}))), CBWString(m_dest.string()),
                                            nullptr, nullptr));
  EXPECT_TRUE(capture.ContainsSubstring("spChunk"));
  const CBWString missing((root() / "missing.archive").string());
  EXPECT_FALSE(CChunkArchiveReader::Extract(missing, CBWString(m_dest.string()), CChunk::Create(), nullptr));
  EXPECT_TRUE(capture.Contains("Error opening chunk archive for reading: " + missing.GetUTF8()));
}

// With no hash given, ExtractArchive computes the chunk's hash from the extracted files; with one
// given, it stamps that hash and the given size on the chunk without comparing them with the
// content.
TEST_F(ChunkArchiveReaderTest, ChunkExtractArchiveHashesOrStampsTheChunk) {
  const CBWString archive = WriteArchive(Deflate(RawRecords({{"a.txt", "abc"}})));
  const CBWString dest(m_dest.string());
  {
    LogCapture capture;
    CChunkPtr spChunk = CChunk::ExtractArchive(archive, dest);
    ASSERT_TRUE(spChunk);
    // SHA-256 over the path "a.txt" followed by the hex hash of "abc".
    EXPECT_EQ(spChunk->GetHash(), CBWString("58a5f416c057d52d4de01abf7169b2d6f32d5ca42c1f2f48b906b1d4f98d2b5d"));
    EXPECT_EQ(spChunk->GetChunkDir(), dest);
    EXPECT_FALSE(capture.ContainsSubstring("Archive Extract"));
  }
  {
    LogCapture capture;
    CChangeProgress progress;
    CChunkPtr spChunk = CChunk::ExtractArchive(archive, dest, CBWString("declared"), 42, &progress, true);
    ASSERT_TRUE(spChunk);
    EXPECT_EQ(spChunk->GetHash(), CBWString("declared"));
    // The declared 42 is kept although the one file holds 3 bytes, so the chunk size need not
    // match the sum of its files.
    EXPECT_EQ(spChunk->GetSize(), 42u);
    // The files are hashed as they are written; the chunk hash is the one declared.
    EXPECT_EQ(spChunk->GetFiles()[0].m_strHash,
              CBWString("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(spChunk->GetFiles()[0].m_uSize, 3u);
    EXPECT_EQ(progress.m_uBytesInstalled.load(), 3u);
    EXPECT_TRUE(capture.Contains("Start Archive Extract:  " + archive.GetUTF8()));
    EXPECT_TRUE(capture.Contains("Finish Archive Extract: " + archive.GetUTF8()));
    // Hash and size are declared, so updating reads no file.
    fs::remove(m_dest / "a.txt");
    EXPECT_TRUE(spChunk->UpdateHashesAndSizes());
    EXPECT_EQ(spChunk->GetHash(), CBWString("declared"));
  }
}

}  // namespace
