/*
 * Checks the chunk as a list of files with hashes: how its hash is derived, how edits to the list
 * affect it, and how it is saved, loaded, validated and uninstalled. Most tests write real files
 * into a layer folder, create a chunk over it and compare the outcome with fixed SHA-256 values.
 * UpdateHashesAndSizes reads the disk and fills in the list, ValidateHashes compares the disk with
 * that list, and Uninstall deletes what the list names. Paths are brought to one normal form on
 * entry, which the hashing, look-ups and removal all rely on.
 */
#include "core/model/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/logging/validation_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

// SHA-256 of the contents "abc" and "hello", which the tests write to their files.
const CBWString kHashAbc("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const CBWString kHashHello("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
// SHA-256 of "a.txt" followed by kHashAbc.
const CBWString kChunkAbc("58a5f416c057d52d4de01abf7169b2d6f32d5ca42c1f2f48b906b1d4f98d2b5d");
// SHA-256 of "a.txt", "sub/b.txt", kHashAbc, kHashHello back to back.
const CBWString kChunkAbcHello("0ad8c95ea474ebec46f6eb80302b8bcdecd0a7faeea22190650d60e3092b963c");
// SHA-256 of no input at all, which is what a chunk without files hashes to.
const CBWString kHashEmpty("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Gives each test an empty layer folder to fill.
class ChunkTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // One level below root(), so that tests can put other folders beside the layer and check that
    // they are left alone.
    m_dir = root() / "layer";
    fs::create_directories(m_dir);
  }
  // Creates the parent folders as needed and replaces earlier content, so a test can call it again
  // to change a file.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((m_dir / rel).parent_path());
    std::ofstream(m_dir / rel, std::ios::binary | std::ios::trunc) << content;
  }
  CBWString Dir() const { return CBWString(m_dir.string()); }

  fs::path m_dir;
};

TEST_F(ChunkTest, WorkedExampleHashes) {
  Write("a.txt", "abc");
  // Created from paths alone, the list has no hashes or sizes until UpdateHashesAndSizes reads the
  // files.
  CChunkPtr spChunk = CChunk::Create(Dir(), {CBWString("a.txt")});
  ASSERT_TRUE(spChunk->UpdateHashesAndSizes());
  EXPECT_EQ(spChunk->GetHash(), kChunkAbc);
  EXPECT_EQ(spChunk->GetFiles()[0].m_strHash, kHashAbc);
  EXPECT_EQ(spChunk->GetFiles()[0].m_uSize, 3u);
  // No chunk size is computed from the files.
  EXPECT_EQ(spChunk->GetSize(), 0u);

  CChunk::FileVec vecNone;
  CBWString strHash;
  ASSERT_TRUE(CChunk::ComputeHash(Dir(), vecNone, strHash));
  EXPECT_EQ(strHash, kHashEmpty);
}

TEST_F(ChunkTest, HashDependsOnPathsAndContentNotOrder) {
  Write("a.txt", "abc");
  Write("sub/b.txt", "hello");
  CChunkPtr spForward = CChunk::Create(Dir(), {CBWString("a.txt"), CBWString("sub/b.txt")});
  // The same two files in reverse order and with a backslash. Both differences must vanish before
  // hashing, or the same layer would get two identities.
  CChunkPtr spBackward = CChunk::Create(Dir(), {CBWString("sub\\b.txt"), CBWString("a.txt")});
  ASSERT_TRUE(spForward->UpdateHashesAndSizes());
  ASSERT_TRUE(spBackward->UpdateHashesAndSizes());
  EXPECT_EQ(spForward->GetHash(), kChunkAbcHello);
  EXPECT_EQ(spBackward->GetHash(), kChunkAbcHello);
  EXPECT_EQ(spBackward->GetFiles()[0].m_strPath, CBWString("a.txt"));  // sorted by path
  EXPECT_EQ(spBackward->GetFiles()[1].m_strPath, CBWString("sub/b.txt"));

  Write("sub/c.txt", "hello");
  // The content is "hello" as before, so only the name can account for a different hash.
  CChunkPtr spRenamed = CChunk::Create(Dir(), {CBWString("a.txt"), CBWString("sub/c.txt")});
  ASSERT_TRUE(spRenamed->UpdateHashesAndSizes());
  EXPECT_NE(spRenamed->GetHash(), kChunkAbcHello);

  // Same name and same length as before, with one letter changed, so only the content can account
  // for the difference.
  Write("sub/b.txt", "hellO");
  CChunkPtr spChanged = CChunk::Create(Dir(), {CBWString("a.txt"), CBWString("sub/b.txt")});
  ASSERT_TRUE(spChanged->UpdateHashesAndSizes());
  EXPECT_NE(spChanged->GetHash(), kChunkAbcHello);
}

TEST_F(ChunkTest, FileListEditsAndSetters) {
  CChunkPtr spChunk = CChunk::Create();
  EXPECT_TRUE(spChunk->SetHash(CBWString("h")));
  // A hash can be set only while there is none. To set another, the list must first be edited in a
  // way that clears it, as happens further down.
  EXPECT_FALSE(spChunk->SetHash(CBWString("other")));  // silently refused
  EXPECT_EQ(spChunk->GetHash(), CBWString("h"));
  EXPECT_TRUE(spChunk->SetSize(3));
  {
    LogCapture capture;
    // The size follows the same rule, with 0 meaning unset, but here the refusal is logged.
    EXPECT_FALSE(spChunk->SetSize(5));
    EXPECT_TRUE(capture.ContainsSubstring("m_uChunkSize == 0"));
  }
  EXPECT_TRUE(spChunk->AddFile(CBWString("x"), CBWString("hx"), 1));
  EXPECT_EQ(spChunk->GetHash(), CBWString("h"));  // three-argument form keeps the hash
  // A removal that finds nothing must leave the hash and size alone, since the list has not
  // changed.
  EXPECT_FALSE(spChunk->RemoveFile(CBWString("not-there")));
  EXPECT_EQ(spChunk->GetSize(), 3u);
  // Adding a path without its hash makes the chunk's hash and size stale, so both are cleared.
  EXPECT_TRUE(spChunk->AddFile(CBWString("dir\\y")));
  EXPECT_TRUE(spChunk->GetHash().empty());
  EXPECT_EQ(spChunk->GetSize(), 0u);
  EXPECT_EQ(spChunk->GetFiles().back().m_strPath, CBWString("dir/y"));
  EXPECT_TRUE(spChunk->SetHash(CBWString("again")));
  // Removing a listed file changes what the chunk stands for, so the hash set just before is
  // cleared again.
  EXPECT_TRUE(spChunk->RemoveFile(CBWString("x")));
  EXPECT_TRUE(spChunk->GetHash().empty());
  EXPECT_FALSE(spChunk->DeleteArchive());  // no archive path
}

TEST_F(ChunkTest, HostilePathsAreRefused) {
  CChunkPtr spChunk = CChunk::Create(Dir());
  // Covers absolute paths, ways out of the folder, the empty path and spellings of the folder
  // itself. The check works on the path's text after treating backslashes as separators, so
  // "\\abs" counts as absolute.
  for (const char* sz : {"/etc/passwd", "../x", "a/../../x", "a\\..\\x", "..", "", "\\abs", ".", "./", ".\\."}) {
    SCOPED_TRACE(sz);
    LogCapture capture;
    EXPECT_FALSE(spChunk->AddFile(CBWString(sz)));
    // The form that brings its own hash and size must be as strict as the plain one.
    EXPECT_FALSE(spChunk->AddFile(CBWString(sz), kHashAbc, 3));
    EXPECT_TRUE(capture.ContainsSubstring("Refusing file path '"));
  }
  // Kept out of the loop because a plain C string would end at the NUL; the explicit length of 3
  // carries it through.
  EXPECT_FALSE(spChunk->AddFile(CBWString("a\0b", 3)));
  EXPECT_TRUE(spChunk->GetFiles().empty());
  EXPECT_TRUE(spChunk->AddFile(CBWString("a..b/..c/.hidden")));  // ".." only as a whole element
}

TEST_F(ChunkTest, ListedPathsAreKeptInTheirNormalForm) {
  // A stored list may spell a path another way than the disk's listing: it is read in the
  // normal form, so the list, a look-up by any spelling and uninstalling all meet the file.
  std::ofstream(m_dir / "chunks.xml")
      << "<chunks><chunk hash=\"h\" size=\"4\">"
         "<file path=\"dirsu\\.\\fbtxt\" hash=\"a\" size=\"3\"/><file path=\"./dir//other/\" hash=\"b\" size=\"1\"/>"
         "</chunk></chunks>";
  Write("dirsu/fbtxt", "abc");
  Write("dir/other", "d");
  ChunkVec vecChunks;
  ASSERT_EQ(CChunk::LoadChunkDir(Dir(), vecChunks), CChunk::LOAD_RESULT_LOADED);
  ASSERT_EQ(vecChunks.size(), 1u);
  const CChunkPtr& spChunk = vecChunks[0];
  spChunk->SetChunkDir(Dir());
  ASSERT_EQ(spChunk->GetFiles().size(), 2u);
  EXPECT_EQ(spChunk->GetFiles()[0].m_strPath, CBWString("dirsu/fbtxt"));
  EXPECT_EQ(spChunk->GetFiles()[1].m_strPath, CBWString("dir/other"));
  // Removal goes by the listed names, so it finds these files only because loading turned
  // "dirsu\\.\\fbtxt" into "dirsu/fbtxt". The file chunks.xml is not in the list and therefore
  // stays.
  EXPECT_TRUE(spChunk->Uninstall());
  EXPECT_FALSE(fs::exists(m_dir / "dirsu"));
  EXPECT_FALSE(fs::exists(m_dir / "dir"));
  EXPECT_TRUE(fs::exists(m_dir / "chunks.xml"));

  // Uninstalling leaves the list as it was, so the entry is still there to be removed, and by yet
  // another spelling. The second attempt finds it gone.
  EXPECT_TRUE(spChunk->RemoveFile(CBWString(".\\dirsu//fbtxt")));
  EXPECT_FALSE(spChunk->RemoveFile(CBWString("dirsu/fbtxt")));
  // A path leading out of the folder must not be trimmed into a match with the listed "dir/other".
  EXPECT_FALSE(spChunk->RemoveFile(CBWString("../dir/other")));
  EXPECT_EQ(spChunk->GetFiles().size(), 1u);
}

TEST_F(ChunkTest, MissingAndChangedFilesInValidation) {
  Write("a.txt", "abc");
  Write("sub/b.txt", "hello");
  CChunkPtr spChunk = CChunk::Create(Dir(), {CBWString("a.txt"), CBWString("sub/b.txt")});
  ASSERT_TRUE(spChunk->UpdateHashesAndSizes());

  CValidationOutput clean;
  CBWString strFromDisk;
  // The second argument receives the hash computed from what is on disk, which equals the chunk's
  // own while nothing has changed.
  ASSERT_TRUE(spChunk->ValidateHashes(clean, &strFromDisk));
  EXPECT_TRUE(clean.IsValid());
  EXPECT_EQ(strFromDisk, kChunkAbcHello);

  // "abd" is as long as "abc", so comparing sizes would not notice the change.
  Write("a.txt", "abd");
  fs::remove(m_dir / "sub/b.txt");
  CValidationOutput output;
  // The return value says that the validation ran, not that the files are good; the problems are
  // in the output, here one for the changed file and one for the missing file.
  ASSERT_TRUE(spChunk->ValidateHashes(output, &strFromDisk));
  EXPECT_FALSE(output.IsValid());
  ASSERT_EQ(output.GetErrors().size(), 2u);
  const CBWString strAbd("a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  // The listed hash comes first, then the one found on disk.
  EXPECT_EQ(output.GetErrors()[0],
            CBWString("File hashes do not match: (a.txt, a.txt) (" + kHashAbc + ", " + strAbd + ")"));
  EXPECT_EQ(output.GetErrors()[1], CBWString("File is invalid: sub/b.txt"));
  // The missing file adds its path and an empty hash to the hash from disk.
  CChunk::FileVec vecExpected = {{CBWString("a.txt"), strAbd, 3, false},
                                 {CBWString("sub/b.txt"), CBWString(), 0, false}};
  fs::create_directories(root() / "empty");
  CChunk::FileVec vecSame = vecExpected;
  // Hashing from an empty folder keeps the given hashes, so it feeds exactly these texts.
  CBWString strExpected;
  ASSERT_TRUE(CChunk::ComputeHash(CBWString((root() / "empty").string()), vecSame, strExpected));
  EXPECT_EQ(strFromDisk, strExpected);
  // Neither file exists in the empty folder, so ComputeHash marks both entries invalid, yet it
  // still succeeds and still hashes them.
  EXPECT_TRUE(vecSame[0].m_bInvalid && vecSame[1].m_bInvalid);
}

// Follows a layer from loose files to a written chunks.xml and back, then through the outcomes of
// loading: loaded, no chunks file, and failed.
TEST_F(ChunkTest, CreateFromChunkDirWritesChunksFileAndLoadsBack) {
  {
    LogCapture capture;
    EXPECT_FALSE(CChunk::CreateFromChunkDir(Dir()));  // no files
  }
  Write("a.txt", "abc");
  CChunkPtr spChunk = CChunk::CreateFromChunkDir(Dir());
  ASSERT_TRUE(spChunk);
  EXPECT_EQ(spChunk->GetHash(), kChunkAbc);
  ASSERT_TRUE(fs::exists(m_dir / "chunks.xml"));
  const std::string before = velmora_test::ReadFile(m_dir / "chunks.xml");
  // The exact bytes are compared, so a change of indentation or attribute order fails here. The
  // size is 0 because the chunk's size is not summed from its files, and chunks.xml does not list
  // itself.
  EXPECT_EQ(before, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<chunks>\n\t<chunk hash=\"" + kChunkAbc.GetUTF8() +
                        "\" size=\"0\">\n\t\t<file path=\"a.txt\" hash=\"" + kHashAbc.GetUTF8() +
                        "\" size=\"3\"/>\n\t</chunk>\n</chunks>\n");
  {
    LogCapture capture;
    // An existing chunks.xml must be neither replaced nor altered, so a folder can be turned into
    // a chunk this way only once.
    EXPECT_FALSE(CChunk::CreateFromChunkDir(Dir()));  // chunks.xml exists now
    EXPECT_EQ(velmora_test::ReadFile(m_dir / "chunks.xml"), before);
  }
  ChunkVec vecChunks;
  ASSERT_EQ(CChunk::LoadChunkDir(Dir(), vecChunks), CChunk::LOAD_RESULT_LOADED);
  ASSERT_EQ(vecChunks.size(), 1u);
  EXPECT_EQ(vecChunks[0]->GetHash(), kChunkAbc);
  EXPECT_EQ(vecChunks[0]->GetChunkDir(), Dir());

  ChunkVec vecNone;
  EXPECT_EQ(CChunk::LoadChunkDir(CBWString((root() / "nowhere").string()), vecNone),
            CChunk::LOAD_RESULT_NO_CHUNKS_FILE);
  std::ofstream(m_dir / "chunks.xml", std::ios::trunc) << "<chunks><chunk/></chunks>";
  LogCapture capture;
  // The file exists, but its chunk element is bare, which is reported as a failure and not as a
  // missing file.
  EXPECT_EQ(CChunk::LoadChunkDir(Dir(), vecNone), CChunk::LOAD_RESULT_FAILED);
}

TEST_F(ChunkTest, ListingDoesNotFollowLinkCycles) {
  Write("a.txt", "abc");
  Write("sub/b.txt", "hello");
  // Points back to the layer folder that contains it, so following it would list the same files
  // under ever longer paths.
  fs::create_directory_symlink(m_dir, m_dir / "sub" / "loop");
  fs::create_directory_symlink(m_dir / "sub", m_dir / "sub-link");  // not a cycle: listed
  CChunk::PathVec vecPaths;
  LogCapture capture;
  ASSERT_TRUE(CChunk::Helper_GenerateFilesInDir(Dir(), CBWString(), vecPaths));
  // The listing's order is not part of what is tested. In the expected list '-' sorts before '/',
  // which puts "sub-link/b.txt" ahead of "sub/b.txt".
  std::sort(vecPaths.begin(), vecPaths.end());
  const CChunk::PathVec vecExpected = {CBWString("a.txt"), CBWString("sub-link/b.txt"), CBWString("sub/b.txt")};
  EXPECT_EQ(vecPaths, vecExpected);
  EXPECT_TRUE(capture.ContainsSubstring("Not following a link into a loop"));
  CChunk::PathVec vecMissing;
  EXPECT_FALSE(CChunk::Helper_GenerateFilesInDir(CBWString((root() / "none").string()), CBWString(), vecMissing));
}

TEST_F(ChunkTest, UninstallRemovesFilesAndEmptyFoldersButNotTheChunkDir) {
  Write("a/b/c.txt", "c");
  Write("a/keep/other.txt", "stays");
  Write("top.txt", "t");
  // "gone.txt" is never written: a file that is already missing is logged, and uninstalling still
  // succeeds.
  CChunkPtr spChunk = CChunk::Create(Dir(), {CBWString("a/b/c.txt"), CBWString("top.txt"), CBWString("gone.txt")});
  LogCapture capture;
  EXPECT_TRUE(spChunk->Uninstall());
  // After a file is removed, its empty parents go too, from the innermost outwards. Here "a/b"
  // goes, while "a" still holds "keep".
  EXPECT_FALSE(fs::exists(m_dir / "a/b"));
  EXPECT_TRUE(fs::exists(m_dir / "a/keep/other.txt"));  // a is not empty: the walk stops
  EXPECT_FALSE(fs::exists(m_dir / "top.txt"));
  EXPECT_TRUE(fs::is_directory(m_dir));  // the chunk directory stays, though empty of chunk files
  EXPECT_TRUE(capture.Contains("Removing file a/b/c.txt"));
  EXPECT_TRUE(capture.Contains("Attempting to uninstall a missing chunk file: " + (m_dir / "gone.txt").string()));
  // Uninstalling works on the disk alone; the chunk still lists its files, including the missing
  // one.
  EXPECT_EQ(spChunk->GetFiles().size(), 3u);

  // With only chunk files, everything up to (not including) the chunk dir goes.
  Write("x/y/z.txt", "z");
  CChunkPtr spOnly = CChunk::Create(Dir(), {CBWString("x/y/z.txt")});
  EXPECT_TRUE(spOnly->Uninstall());
  EXPECT_FALSE(fs::exists(m_dir / "x"));
  EXPECT_TRUE(fs::exists(m_dir));

  CChunkPtr spNoDir = CChunk::Create();
  EXPECT_TRUE(spNoDir->SetHash(CBWString("abc")));
  // Without a chunk directory the listed paths have nothing to be relative to, so the call fails
  // before removing anything.
  EXPECT_FALSE(spNoDir->Uninstall());
  EXPECT_TRUE(capture.Contains("Unable to uninstall chunk abc.  No chunk dir specified."));
}

TEST_F(ChunkTest, UninstallNeverRemovesThroughALinkOutside) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim.txt") << "keep";
  fs::create_directory_symlink(outside, m_dir / "link");
  // As text the path lies inside the layer, so the chunk accepts it. It is only when removing that
  // the link is seen to lead elsewhere.
  CChunkPtr spChunk = CChunk::Create(Dir(), {CBWString("link/victim.txt")});
  LogCapture capture;
  // The refusal is logged but does not count as a failure, so a caller cannot tell from the result
  // that a file was skipped.
  EXPECT_TRUE(spChunk->Uninstall());
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(capture.ContainsSubstring("Refusing to remove a file outside the chunk directory"));
}

}  // namespace
