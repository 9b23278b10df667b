/*
 * Compares a wanted layer built in memory with a layer folder on disk, and checks both results:
 * the wanted chunks that have a missing or changed file, and the files on disk that the wanted
 * layer does not list. The fixture builds the wanted layer and can write matching files with their
 * chunks.xml; a test then alters the folder or that list and takes the diff last. Without hashing,
 * the size on disk and the hash recorded in chunks.xml decide; with hashing, the bytes count too.
 * Further tests cover over-long paths, extra files' data, refused arguments and the limit on
 * logged lines.
 */
#include "core/model/layer_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/hash/sha256_hasher.h"
#include "core/content_files/chunks_xml_writer.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "tests/support/deep_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

// Holds bare pointers, so the strings must outlive the row. RecordOnDisk ignores the chunk field,
// which is why rows made just for recording leave it empty.
struct WantedFile {
  const char* chunk;  // "A" or "B"
  const char* path;
  const char* content;
};

// Chunk A: two files, one in a subfolder; chunk B: one file.
const WantedFile kWanted[] = {
    {"A", "a.txt", "alpha"},
    {"A", "sub/b.txt", "bravo"},
    {"B", "c.bin", "charlie"},
};

CBWString HashOf(const std::string& content) {
  CSHA256Hasher hasher;
  hasher.StartHashing();
  hasher.ConsumeData(content.data(), content.size());
  hasher.FinishHashing();
  return hasher.GetHash();
}

// The members are public because the damage functions get a LayerDiffTest&, and a test's generated
// subclass could not reach protected members through a reference to its base.
class LayerDiffTest : public velmora_test::TempDirTest {
 public:
  // The damage functions of the case table reach into the fixture.
  using velmora_test::TempDirTest::m_dir;
  using velmora_test::TempDirTest::root;

  // Builds just the wanted side; the folder stays unwritten until a test calls InstallAll or
  // writes files itself.
  void SetUp() override {
    TempDirTest::SetUp();
    m_layerDir = root() / "product" / "layer";
    m_spWanted = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
    for (const char* szName : {"A", "B"}) {
      CChunkPtr spChunk = CChunk::Create();
      // A made-up hash, 64 times the same letter: it has to tell the two chunks apart and is not
      // computed from their files.
      spChunk->SetHash(CBWString(64, szName[0] == 'A' ? 'a' : 'b'));
      m_chunks[szName] = spChunk;
      for (const WantedFile& f : kWanted) {
        if (std::string(f.chunk) == szName) spChunk->AddFile(f.path, HashOf(f.content), std::string(f.content).size());
      }
      m_spWanted->AddChunk(spChunk);
    }
  }

  // The installed state: every wanted file on disk and recorded in "chunks.xml".
  void InstallAll() {
    // Adds files without clearing the folder first, so a test that installs repeatedly has to
    // remove the leftovers itself.
    for (const WantedFile& f : kWanted) m_dir->WriteFile("product/layer/" + std::string(f.path), f.content);
    RecordOnDisk(kWanted);
  }

  // Writes the layer folder's "chunks.xml" recording the given files (one chunk).
  template <typename Files>
  void RecordOnDisk(const Files& files) {
    // Drops the list an earlier call wrote, so a case can record other files after InstallAll.
    fs::remove(m_layerDir / "chunks.xml");
    // The files of A and B go into one chunk here, unlike in the wanted layer, and the intact case
    // still expects an empty diff: files are matched by path, not by how chunks group them.
    CChunkPtr spChunk = CChunk::Create();
    for (const WantedFile& f : files) spChunk->AddFile(f.path, HashOf(f.content), std::string(f.content).size());
    ASSERT_TRUE(
        CChunksXMLWriter::WriteChunksFile(ChunkVec(1, spChunk), CBWString((m_layerDir / "chunks.xml").string())));
  }

  // Makes a new disk layer on each call, so chunks loaded for an earlier diff cannot hide a later
  // change to chunks.xml. The final false turns off the verbose log.
  CLayerDiffPtr Diff(bool bHash) {
    CLayerPtr spDisk = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
    return CLayerDiff::Create(m_spWanted, spDisk, bHash, false);
  }

  // Knows just the chunks made in SetUp. Tests that put other chunks into the wanted layer must
  // query GetMissingChunks themselves.
  std::set<std::string> MissingNames(const CLayerDiffPtr& spDiff) {
    std::set<std::string> names;
    for (const auto& [name, spChunk] : m_chunks) {
      if (spDiff->GetMissingChunks().count(spChunk) != 0) names.insert(name);
    }
    return names;
  }

  static std::set<std::string> ExtraPaths(const CLayerDiffPtr& spDiff) {
    std::set<std::string> paths;
    for (const CLayerDiff::File& f : spDiff->GetExtraFiles()) paths.insert(f.m_strPath.GetUTF8());
    return paths;
  }

  fs::path m_layerDir;
  CLayerPtr m_spWanted;
  // Keeps the very chunk pointers given to m_spWanted, so that a missing chunk can be turned back
  // into "A" or "B".
  std::map<std::string, CChunkPtr> m_chunks;
};

TEST_F(LayerDiffTest, FindsMissingDamagedAndExtraFiles) {
  struct Case {
    const char* name;
    std::function<void(LayerDiffTest&)> damage;
    bool bHash;
    // Names of chunks, not files: one bad file is enough to make its whole chunk missing.
    std::set<std::string> missing;
    std::set<std::string> extra;
  };
  const std::vector<Case> kCases = {
      {"intact", [](LayerDiffTest&) {}, false, {}, {}},
      {"intact, hashed", [](LayerDiffTest&) {}, true, {}, {}},
      {"file missing", [](LayerDiffTest& t) { fs::remove(t.m_layerDir / "sub/b.txt"); }, false, {"A"}, {}},
      {"size differs",
       [](LayerDiffTest& t) { t.m_dir->WriteFile("product/layer/c.bin", "charlie!"); },
       false,
       {"B"},
       {}},
      {"recorded hash differs",
       [](LayerDiffTest& t) {
         // The file still holds "bravo"; just the list changes, to the hash of "BRAVO", also 5
         // bytes. With sizes equal and no hashing, the recorded hash alone makes chunk A missing.
         t.RecordOnDisk(
             std::vector<WantedFile>{{"", "a.txt", "alpha"}, {"", "sub/b.txt", "BRAVO"}, {"", "c.bin", "charlie"}});
       },
       false,
       {"A"},
       {}},
      {"not recorded although the bytes are right",
       [](LayerDiffTest& t) {
         // c.bin is on disk but absent from the list, so without hashing nothing vouches for its
         // bytes and B is missing. It is not extra, because the wanted layer lists it.
         t.RecordOnDisk(std::vector<WantedFile>{{"", "a.txt", "alpha"}, {"", "sub/b.txt", "bravo"}});
       },
       false,
       {"B"},
       {}},
      {"no chunks.xml at all",
       [](LayerDiffTest& t) { fs::remove(t.m_layerDir / "chunks.xml"); },
       false,
       {"A", "B"},
       {}},
      {"same size, other bytes, not hashed",
       [](LayerDiffTest& t) { t.m_dir->WriteFile("product/layer/a.txt", "ALPHA"); },
       false,
       {},
       {}},
      {"same size, other bytes, hashed",
       [](LayerDiffTest& t) { t.m_dir->WriteFile("product/layer/a.txt", "ALPHA"); },
       true,
       {"A"},
       {}},
      {"several bad files of one chunk",
       [](LayerDiffTest& t) {
         // One file is gone and the other shrinks from 5 bytes to 1, yet A is reported once, and
         // the changed file does not become extra.
         fs::remove(t.m_layerDir / "a.txt");
         t.m_dir->WriteFile("product/layer/sub/b.txt", "x");
       },
       true,
       {"A"},
       {}},
      {"extra files; only the top chunks.xml is not one",
       [](LayerDiffTest& t) {
         t.m_dir->WriteFile("product/layer/extra/e.dat", "eee");
         t.m_dir->WriteFile("product/layer/sub/chunks.xml", "<chunks/>");
       },
       false,
       {},
       {"extra/e.dat", "sub/chunks.xml"}},
      {"paths are compared with their letter case",
       [](LayerDiffTest& t) { fs::rename(t.m_layerDir / "a.txt", t.m_layerDir / "A.TXT"); },
       false,
       {"A"},
       {"A.TXT"}},
      {"a backslash on disk is a separator",
       [](LayerDiffTest& t) {
         fs::remove(t.m_layerDir / "sub/b.txt");
         // On a POSIX system the backslash is part of the name, so this file lies directly in the
         // layer folder and must be matched to the wanted sub/b.txt.
         t.m_dir->WriteFile("product/layer/sub\\b.txt", "bravo");
       },
       false,
       {},
       {}},
      {"a backslash on disk is a separator, and the file under that name is hashed",
       [](LayerDiffTest& t) {
         // With the real sub folder gone, hashing succeeds only if the file is opened under its
         // name on disk, not under the converted path.
         fs::remove_all(t.m_layerDir / "sub");
         t.m_dir->WriteFile("product/layer/sub\\b.txt", "bravo");
       },
       true,
       {},
       {}},
      {"a link out of the folder is never taken as the file, even with identical bytes",
       [](LayerDiffTest& t) {
         // Size, bytes and recorded hash all match, so the link's target outside the layer is the
         // one reason left for B to be missing.
         const fs::path outside = t.m_dir->WriteFile("outside/c.bin", "charlie");
         fs::remove(t.m_layerDir / "c.bin");
         fs::create_symlink(outside, t.m_layerDir / "c.bin");
       },
       true,
       {"B"},
       {}},
      {"a link to a folder out of the layer is not walked",
       [](LayerDiffTest& t) {
         t.m_dir->WriteFile("outside/secret/s.txt", "s");
         // The link itself is reported as one extra entry, and s.txt behind it does not appear.
         fs::create_symlink(t.root() / "outside/secret", t.m_layerDir / "linked");
       },
       false,
       {},
       {"linked"}},
      {"a link inside the folder is followed",
       [](LayerDiffTest& t) {
         t.m_dir->WriteFile("product/layer/store/c.bin", "charlie");
         fs::remove(t.m_layerDir / "c.bin");
         // The link satisfies the wanted c.bin, while its target is extra because the wanted layer
         // does not list store/c.bin.
         fs::create_symlink("store/c.bin", t.m_layerDir / "c.bin");
       },
       true,
       {},
       {"store/c.bin"}},
      {"a special file in place of a wanted file is changed and never read",
       [](LayerDiffTest& t) {
         fs::remove(t.m_layerDir / "c.bin");
         // Opening a pipe for reading blocks until a writer comes, so a diff that tried to hash it
         // would hang here.
         ASSERT_EQ(::mkfifo((t.m_layerDir / "c.bin").c_str(), 0600), 0);
       },
       true,
       {"B"},
       {}},
      {"a dangling link in place of a wanted file is changed",
       [](LayerDiffTest& t) {
         fs::remove(t.m_layerDir / "a.txt");
         fs::create_symlink("nowhere", t.m_layerDir / "a.txt");
       },
       false,
       {"A"},
       {}},
      {"layer folder missing", [](LayerDiffTest& t) { fs::remove_all(t.m_layerDir); }, false, {"A", "B"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cases leave files, links and lists behind, so each starts from an empty place; the wanted
    // layer in memory is shared by all of them.
    fs::remove_all(root() / "product");
    fs::remove_all(root() / "outside");
    InstallAll();
    c.damage(*this);
    CLayerDiffPtr spDiff = Diff(c.bHash);
    ASSERT_TRUE(spDiff);
    EXPECT_EQ(MissingNames(spDiff), c.missing);
    EXPECT_EQ(ExtraPaths(spDiff), c.extra);
    EXPECT_EQ(spDiff->IsEmpty(), c.missing.empty() && c.extra.empty());
    EXPECT_EQ(spDiff->GetLayer(), m_spWanted);
  }
}

// A file whose whole path is longer than the system takes (4,096 bytes): what an unpacking
// writes, one folder after the other, and a save's copy of a path its listing takes. It is
// listed and hashed through the layer folder held, so it is intact when its bytes are, and
// damaged when they are not; also where its path below the layer folder alone is that long.
TEST_F(LayerDiffTest, AFileWhoseWholePathIsLongerThanTheSystemTakesIsHashed) {
  struct Case {
    const char* szName;
    // For a layer folder path of 40 bytes the first case gives 4090 - 40 + 20 = 4070, so the whole
    // path has 40 + 1 + 4070 = 4111 bytes, whatever the folder's length.
    size_t nBelowLayer;  // bytes of its path below the layer folder
  } const kCases[] = {{"its whole path is longer", 4090 - m_layerDir.string().size() + 20},
                      {"its path below the layer folder is longer too", 4200}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    fs::remove_all(root() / "product");
    fs::create_directories(m_layerDir);
    const std::string strRel = velmora_test::PathOfLength(c.nBelowLayer);
    ASSERT_GT(m_layerDir.string().size() + 1 + strRel.size(), 4096u);
    // A fresh wanted layer drops the chunks from SetUp and the previous case's long path, none of
    // which are on disk now.
    m_spWanted = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
    CChunkPtr spChunk = CChunk::Create();
    ASSERT_TRUE(spChunk->AddFile(CBWString(strRel.c_str()), HashOf("delta"), 5));
    spChunk->SetHash(CBWString(64, 'd'));
    m_spWanted->AddChunk(spChunk);
    const WantedFile kDeep[] = {{"D", strRel.c_str(), "delta"}};
    // Recorded once for both rounds: "DELTA" has the same size and the list still holds the hash
    // of "delta", so just reading the file can reveal the damage.
    RecordOnDisk(kDeep);

    for (const char* szBytes : {"delta", "DELTA"}) {
      SCOPED_TRACE(szBytes);
      std::string strWhy;
      ASSERT_TRUE(velmora_test::WriteBelow(m_layerDir, strRel, szBytes, strWhy)) << strWhy;
      CLayerDiffPtr spDiff = Diff(true);
      ASSERT_TRUE(spDiff);
      // Compares as std::string, since comparing the two char pointers would not compare the text.
      EXPECT_EQ(std::string(szBytes) != "delta", spDiff->GetMissingChunks().count(spChunk) != 0);
      EXPECT_TRUE(spDiff->GetExtraFiles().empty());
    }
  }
}

TEST_F(LayerDiffTest, ExtraFilesCarryTheirSizeAndRecordedHash) {
  InstallAll();
  m_dir->WriteFile("product/layer/old/left.dat", "leftover");
  m_dir->WriteFile("product/layer/stray.dat", "xy");
  // The new list repeats the wanted files and adds old/left.dat but not stray.dat, giving one
  // extra file with a recorded hash and one without.
  std::vector<WantedFile> recorded(std::begin(kWanted), std::end(kWanted));
  recorded.push_back({"", "old/left.dat", "leftover"});
  RecordOnDisk(recorded);

  CLayerDiffPtr spDiff = Diff(false);
  ASSERT_TRUE(spDiff);
  ASSERT_EQ(spDiff->GetExtraFiles().size(), 2u);
  for (const CLayerDiff::File& f : spDiff->GetExtraFiles()) {
    SCOPED_TRACE(f.m_strPath.GetUTF8());
    EXPECT_FALSE(f.m_spChunk);
    if (f.m_strPath == "old/left.dat") {
      EXPECT_EQ(f.m_uSize, 8u);
      // The diff runs without hashing, so this hash comes from chunks.xml; the unrecorded
      // stray.dat therefore has an empty one.
      EXPECT_EQ(f.m_strHash, HashOf("leftover"));
    } else {
      EXPECT_EQ(f.m_strPath, "stray.dat");
      EXPECT_EQ(f.m_uSize, 2u);
      EXPECT_TRUE(f.m_strHash.empty());
    }
  }
}

TEST_F(LayerDiffTest, AnEmptyWantedLayerMakesEveryFileButTheChunkListExtra) {
  InstallAll();
  m_spWanted = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
  CLayerDiffPtr spDiff = Diff(true);
  ASSERT_TRUE(spDiff);
  EXPECT_TRUE(spDiff->GetMissingChunks().empty());
  EXPECT_EQ(ExtraPaths(spDiff), (std::set<std::string>{"a.txt", "sub/b.txt", "c.bin"}));
}

TEST_F(LayerDiffTest, UsesTheInstalledLayersLoadedChunksAndRefusesBadArguments) {
  InstallAll();
  fs::remove(m_layerDir / "chunks.xml");
  // The installed layer already knows its chunks (from the store), so the folder's missing
  // chunk list does not matter.
  CLayerPtr spDisk = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
  CChunkPtr spRecorded = CChunk::Create();
  for (const WantedFile& f : kWanted) spRecorded->AddFile(f.path, HashOf(f.content), std::string(f.content).size());
  spRecorded->SetHash(CBWString(64, 'c'));
  spDisk->AddChunk(spRecorded);
  // Calls Create directly, because Diff would make a new disk layer without the chunk added above.
  CLayerDiffPtr spDiff = CLayerDiff::Create(m_spWanted, spDisk, false, false);
  ASSERT_TRUE(spDiff);
  EXPECT_TRUE(spDiff->IsEmpty());

  EXPECT_FALSE(CLayerDiff::Create(nullptr, spDisk, false, false));
  EXPECT_FALSE(CLayerDiff::Create(m_spWanted, nullptr, false, false));
  // A layer made without a folder is refused as the wanted side, just like a null pointer.
  CLayerPtr spNoDir = CLayer::Create();
  EXPECT_FALSE(CLayerDiff::Create(spNoDir, spDisk, false, false));
  // A chunk list that cannot be read is taken as empty: nothing is recorded, all is missing.
  m_dir->WriteFile("product/layer/chunks.xml", "<chunks><oops");
  // The wanted files are still on disk with the right bytes, but Diff makes a new disk layer that
  // depends on the broken list.
  spDiff = Diff(false);
  ASSERT_TRUE(spDiff);
  EXPECT_EQ(MissingNames(spDiff), (std::set<std::string>{"A", "B"}));
}

TEST_F(LayerDiffTest, VerboseLoggingStopsAfterTwentyLinesOfAKind) {
  for (int i = 0; i < 25; ++i) m_dir->WriteFile("product/layer/many/f" + std::to_string(i), "zz");
  // One chunk per file, so that every file is examined.
  m_spWanted = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
  for (int i = 0; i < 25; ++i) {
    CChunkPtr spChunk = CChunk::Create();
    spChunk->AddFile(CBWString(("many/f" + std::to_string(i)).c_str()), HashOf("z"), 1);
    // Pads the index with zeros to 64 digits, giving the 25 chunks distinct hashes.
    spChunk->SetHash(CBWString::FormatString("%064d", i));
    m_spWanted->AddChunk(spChunk);
  }
  // Starts before the diff so that its log lines are captured.
  LogCapture capture;
  CLayerPtr spDisk = CLayer::CreateFromDirOnly(CBWString(m_layerDir.string()), true);
  CLayerDiffPtr spDiff = CLayerDiff::Create(m_spWanted, spDisk, false, true);
  ASSERT_TRUE(spDiff);
  EXPECT_EQ(spDiff->GetMissingChunks().size(), 25u);
  int nSizeLines = 0;
  for (const auto& line : capture.Lines()) {
    if (line.message.find("should be 1 bytes but is instead 2 bytes") != std::string::npos) ++nSizeLines;
  }
  // All 25 files hold 2 bytes where 1 is wanted: the single lines stop at 20, while the totals
  // below still count 25. A file of the wrong size does not count as missing there, though its
  // chunk does.
  EXPECT_EQ(nSizeLines, 20);
  EXPECT_TRUE(capture.Contains("Found 25 files"));
  EXPECT_TRUE(capture.Contains("Files with incorrect size:    25"));
  EXPECT_TRUE(capture.Contains("Missing files:                0"));
}

}  // namespace
