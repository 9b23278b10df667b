#include "core/model/layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/logging/validation_output.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/model/named_layer.h"
#include "platform/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

const CBWString kChunkAbc("58a5f416c057d52d4de01abf7169b2d6f32d5ca42c1f2f48b906b1d4f98d2b5d");
const CBWString kChunkAbcHello("0ad8c95ea474ebec46f6eb80302b8bcdecd0a7faeea22190650d60e3092b963c");
// SHA-256 of kChunkAbc's 64 characters.
const CBWString kLayerAbc("b544a17ee98caa9ff38ec815400ae0bf615e21e36e201f8b018151dbbf59e01f");
// SHA-256 of kChunkAbcHello then kChunkAbc (sorted ascending).
const CBWString kLayerTwo("7bb6bf98b71b9c64355415e6967655c1d220f054193e4f2854fb1a6081391e4a");

CChunkPtr DeclaredChunk(const CBWString& strHash, uint64_t uSize) {
  CChunkPtr spChunk = CChunk::Create();
  spChunk->SetHash(strHash);
  spChunk->SetSize(uSize);
  return spChunk;
}

// Entries a layer's files may not hold, each made at the path given: a link to a folder, to a
// device, a dangling link and a named pipe.
const std::function<void(const fs::path&)> kOddEntryMakers[] = {
    [](const fs::path& p) { fs::create_directory_symlink(p.parent_path(), p); },
    [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
    [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
    [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
};

class LayerTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_product = root() / "product";
    m_dir = m_product / "new-layer";
    fs::create_directories(m_dir);
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((m_dir / rel).parent_path());
    std::ofstream(m_dir / rel, std::ios::binary | std::ios::trunc) << content;
  }
  CBWString Dir() const { return CBWString(m_dir.string()); }
  // The layer folder held open, and then its path turned into a link to a user's folder
  // holding a file and a chunk list of its own: what goes on through the held folder must
  // reach the folder, moved to "moved", and leave the user's as it was.
  platform::HeldFolder HoldAndSwapForALink() {
    platform::HeldFolder objFolder;
    int nError = 0;
    EXPECT_TRUE(objFolder.Open(m_dir.string(), nError)) << std::strerror(nError);
    fs::rename(m_dir, Moved());
    m_dir_user = root() / "user";
    fs::create_directories(m_dir_user);
    std::ofstream(m_dir_user / "chunks.xml") << "the user's";
    std::ofstream(m_dir_user / "mine.txt") << "the user's";
    fs::create_directory_symlink(m_dir_user, m_dir);
    return objFolder;
  }
  fs::path Moved() const { return m_product / "moved"; }
  // The names in the user's folder, sorted, and its chunk list as it was.
  void ExpectUserFolderUntouched() const {
    std::vector<std::string> vecNames;
    for (const auto& e : fs::directory_iterator(m_dir_user)) vecNames.push_back(e.path().filename().string());
    std::sort(vecNames.begin(), vecNames.end());
    EXPECT_EQ(vecNames, (std::vector<std::string>{"chunks.xml", "mine.txt"}));
    EXPECT_EQ(velmora_test::ReadFile(m_dir_user / "chunks.xml"), "the user's");
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> vecNames;
    for (const auto& e : fs::directory_iterator(dir)) vecNames.push_back(e.path().filename().string());
    std::sort(vecNames.begin(), vecNames.end());
    return vecNames;
  }
  fs::path HashDir(const CBWString& strHash) const { return m_product / strHash.substr(0, 32); }

  fs::path m_product;
  fs::path m_dir;
  fs::path m_dir_user;
};

TEST_F(LayerTest, DirNamesAndWorkedHashes) {
  CBWString strName;
  EXPECT_TRUE(CLayer::GetDirName(kLayerAbc, strName));
  EXPECT_EQ(strName, CBWString("b544a17ee98caa9ff38ec815400ae0bf"));
  // Only a hash that can name a folder makes a name: no text is cut into one.
  for (const std::string& strText : {std::string(31, 'a'), std::string(32, 'a'), std::string(65, 'a'),
                                     std::string(64, 'A'), std::string(31, 'a') + "/../" + std::string(29, 'a')}) {
    SCOPED_TRACE(strText);
    EXPECT_FALSE(CLayer::GetDirName(CBWString(strText.c_str()), strName));
    EXPECT_TRUE(strName.empty());
  }

  CLayer::VecHashes vecOne = {kChunkAbc};
  CBWString strHash;
  ASSERT_TRUE(CLayer::ComputeHash(vecOne, strHash));
  EXPECT_EQ(strHash, kLayerAbc);
  CLayer::VecHashes vecA = {kChunkAbc, kChunkAbcHello};
  CLayer::VecHashes vecB = {kChunkAbcHello, kChunkAbc};
  CBWString strA;
  CBWString strB;
  ASSERT_TRUE(CLayer::ComputeHash(vecA, strA));
  ASSERT_TRUE(CLayer::ComputeHash(vecB, strB));
  EXPECT_EQ(strA, kLayerTwo);
  EXPECT_EQ(strB, kLayerTwo);
}

TEST_F(LayerTest, ChunksFromTheWarehouseAreNotRehashed) {
  CLayerPtr spLayer = CLayer::CreateFromHash(CBWString(m_product.string()), kLayerTwo, 0);
  ASSERT_TRUE(spLayer);
  EXPECT_EQ(spLayer->GetLayerDir(), CBWString(HashDir(kLayerTwo).string()));
  {
    LogCapture capture;
    EXPECT_FALSE(spLayer->UpdateHashesAndSizes());  // no chunks
  }
  ASSERT_TRUE(spLayer->AddChunk(DeclaredChunk(kChunkAbcHello, 5000000000ull)));
  ASSERT_TRUE(spLayer->AddChunk(DeclaredChunk(kChunkAbc, 7)));
  {
    LogCapture capture;
    EXPECT_FALSE(spLayer->AddChunk(DeclaredChunk(kChunkAbc, 9)));
    EXPECT_EQ(spLayer->GetChunks().size(), 2u);
  }
  // The files are nowhere on disk: only declared values are used.
  ASSERT_TRUE(spLayer->UpdateHashesAndSizes());
  EXPECT_EQ(spLayer->GetHash(), kLayerTwo);
  EXPECT_EQ(spLayer->GetSize(), 5000000007ull);

  EXPECT_TRUE(spLayer->RemoveChunk(CBWString(kChunkAbc)));
  EXPECT_EQ(spLayer->GetChunk(kChunkAbc), nullptr);
  LogCapture capture;
  EXPECT_FALSE(spLayer->RemoveChunk(CBWString(kChunkAbc)));
}

TEST_F(LayerTest, HashesThatCannotNameAFolderAreRefused) {
  LogCapture capture;
  for (const char* sz : {"../../etc", "B544A17EE98CAA9FF38EC815400AE0BF615E21E36E201F8B018151DBBF59E01F", "abc", ""}) {
    SCOPED_TRACE(sz);
    EXPECT_FALSE(CLayer::CreateFromHash(CBWString(m_product.string()), CBWString(sz), 0));
  }
  EXPECT_TRUE(capture.ContainsSubstring("cannot name a folder: 64 lowercase hexadecimal characters expected"));
  // A layer whose hash came from a document cannot rename its folder after a bad hash.
  fs::create_directories(m_product / "sibling");
  CLayerPtr spLayer = CLayer::CreateFromDirOnly(Dir(), false);
  spLayer->SetHash(CBWString("../sibling"));
  EXPECT_FALSE(spLayer->SaveLayerDir());
  EXPECT_TRUE(fs::exists(m_dir));
  EXPECT_TRUE(fs::exists(m_product / "sibling"));
}

TEST_F(LayerTest, CreateFromSingleChunkDirSavesAndRenames) {
  {
    LogCapture capture;
    EXPECT_FALSE(CLayer::CreateFromSingleChunkDir(Dir(), false));
    EXPECT_TRUE(capture.Contains("Directory had no files to create chunk from: " + m_dir.string()));
  }
  Write("a.txt", "abc");
  LogCapture capture;
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), false);
  ASSERT_TRUE(spLayer);
  EXPECT_EQ(spLayer->GetHash(), kLayerAbc);
  const fs::path hashDir = HashDir(kLayerAbc);
  EXPECT_EQ(spLayer->GetLayerDir(), CBWString(hashDir.string()));
  EXPECT_FALSE(fs::exists(m_dir));
  EXPECT_TRUE(fs::exists(hashDir / "a.txt"));
  // Its files are not logged one by one: a save of 100,000 files would log as many lines.
  EXPECT_FALSE(capture.Contains("a.txt"));
  EXPECT_TRUE(capture.Contains("Saved " + (m_dir / "chunks.xml").string()));
  EXPECT_TRUE(capture.Contains("Renaming layer dir '" + m_dir.string() + "' to '" + hashDir.string() + "'"));

  // Loading the saved folder gives the same single chunk.
  CLayerPtr spLoaded = CLayer::CreateFromDirOnly(CBWString(hashDir.string()), false);
  ASSERT_TRUE(spLoaded->LoadLayerDir());
  ASSERT_EQ(spLoaded->GetChunks().size(), 1u);
  EXPECT_EQ(spLoaded->GetChunks()[0]->GetHash(), kChunkAbc);
  spLoaded->SetHash(kLayerAbc);
  CValidationOutput output;
  EXPECT_TRUE(spLoaded->ValidateHashes(output));
  EXPECT_TRUE(output.IsValid());
  EXPECT_TRUE(spLoaded->SaveLayerDir());
  EXPECT_TRUE(capture.Contains("Layer dir has correct hash 'b544a17ee98caa9ff38ec815400ae0bf'"));
}

// A save's hashing asks whether to go on before each file and between the pieces of a large
// one: a stop (the service quitting) ends it inside the file instead of after all its bytes,
// and nothing is saved. The service hashes a save through the folder it holds; the path form
// stops the same.
TEST_F(LayerTest, AStopEndsTheHashingInsideALargeFile) {
  Write("large.bin", std::string(8 << 20, 'x'));
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(m_dir.string(), nError)) << std::strerror(nError);
  struct Case {
    const char* szForm;
    std::function<CLayerPtr(const CChunk::GoOn&)> fnCreate;
  };
  const Case kCases[] = {
      {"through the held folder",
       [&](const CChunk::GoOn& fnGoOn) { return CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true, fnGoOn); }},
      {"by its path",
       [&](const CChunk::GoOn& fnGoOn) { return CLayer::CreateFromSingleChunkDir(Dir(), true, fnGoOn); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szForm);
    // Go on before the file and before its first piece, then stop.
    size_t nAsked = 0;
    EXPECT_FALSE(c.fnCreate([&nAsked] { return ++nAsked <= 2; })) << "the file was hashed to its end";
    EXPECT_GT(nAsked, 2u) << "not asked inside the file";
    EXPECT_FALSE(fs::exists(m_dir / "chunks.xml"));
  }
}

// A folder that already has its hash name is the layer itself however its name is
// written: saving must keep it, never take it for another folder in the way.
TEST_F(LayerTest, SavingAFolderWithItsHashNameNeverRemovesIt) {
  Write("a.txt", "abc");
  ASSERT_TRUE(CLayer::CreateFromSingleChunkDir(Dir(), false));
  const fs::path hashDir = HashDir(kLayerAbc);
  const std::string strName = hashDir.filename().string();
  fs::create_directories(m_product / "other");
  fs::create_directory_symlink(hashDir, m_product / "link");
  const std::string kSpellings[] = {
      hashDir.string() + "/",
      hashDir.string() + "/.",
      hashDir.string() + "/./",
      m_product.string() + "//" + strName,
      m_product.string() + "/./" + strName,
      m_product.string() + "/other/../" + strName,
      (m_product / "link").string(),
  };
  for (const std::string& strDir : kSpellings) {
    SCOPED_TRACE(strDir);
    LogCapture capture;
    CLayerPtr spLayer = CLayer::CreateFromDirOnly(CBWString(strDir.c_str()), false);
    ASSERT_TRUE(spLayer->LoadLayerDir());
    spLayer->SetHash(kLayerAbc);
    EXPECT_TRUE(spLayer->SaveLayerDir());
    EXPECT_TRUE(capture.Contains("Layer dir has correct hash 'b544a17ee98caa9ff38ec815400ae0bf'"));
    ASSERT_EQ(velmora_test::ReadFile(hashDir / "a.txt"), "abc");
    EXPECT_TRUE(fs::exists(hashDir / "chunks.xml"));
  }
  EXPECT_TRUE(fs::is_symlink(m_product / "link"));
}

TEST_F(LayerTest, ExistingChunksDocumentIsNotOneOfTheLayersFiles) {
  Write("a.txt", "abc");
  Write("chunks.xml", "<chunks/>");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);  // explicit: keeps its name
  ASSERT_TRUE(spLayer);
  EXPECT_EQ(spLayer->GetHash(), kLayerAbc);
  EXPECT_EQ(spLayer->GetLayerDir(), Dir());
  CValidationOutput output;
  ASSERT_TRUE(spLayer->ValidateHashes(output));
  EXPECT_TRUE(output.IsValid());
}

TEST_F(LayerTest, ChunksDocumentIsReplacedByOneRename) {
  Write("a.txt", "abc");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);
  ASSERT_TRUE(spLayer);
  const std::string before = velmora_test::ReadFile(m_dir / "chunks.xml");
  Write("b.txt", "hello");
  ASSERT_TRUE(spLayer->GetChunks()[0]->AddFile(CBWString("b.txt")));
  ASSERT_TRUE(spLayer->UpdateHashAndSaveLayerDir());
  const std::string after = velmora_test::ReadFile(m_dir / "chunks.xml");
  EXPECT_NE(before, after);
  EXPECT_NE(after.find("path=\"b.txt\""), std::string::npos);
  for (const auto& e : fs::directory_iterator(m_dir)) {
    EXPECT_EQ(e.path().filename().string().rfind("chunks-", 0), std::string::npos) << e.path();
  }
}

TEST_F(LayerTest, FailedWriteKeepsTheOldChunksDocument) {
  Write("a.txt", "abc");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);
  ASSERT_TRUE(spLayer);
  const std::string before = velmora_test::ReadFile(m_dir / "chunks.xml");
  // XML cannot carry a path that is not UTF-8: the writer refuses it half-way.
  ASSERT_TRUE(spLayer->GetChunks()[0]->AddFile(CBWString("bad\xff.txt"), CBWString("h"), 1));
  ASSERT_TRUE(spLayer->AddChunk(DeclaredChunk(kChunkAbcHello, 1)));
  LogCapture capture;
  EXPECT_FALSE(spLayer->UpdateHashAndSaveLayerDir());
  EXPECT_TRUE(capture.ContainsSubstring("Error writing to "));
  EXPECT_EQ(velmora_test::ReadFile(m_dir / "chunks.xml"), before);
  for (const auto& e : fs::directory_iterator(m_dir)) {
    EXPECT_EQ(e.path().filename().string().rfind("chunks-", 0), std::string::npos) << e.path();
  }
}

// A file that "chunks.xml" cannot name exactly refuses the whole layer, by its path and from
// the folder held: no document is left behind (it would block every retry), and none lists a
// changed name. A name with a backslash would be read back as a path (beside its twin, two
// files as one entry).
TEST_F(LayerTest, FilesThatChunksXmlCannotNameRefuseTheLayer) {
  struct Case {
    std::string strFile;
    const char* szShown;  // the name as the log shows it
    const char* szRule;   // what the layer's listing says of it
    std::string strTwin;  // a file beside it that its name would be read back as
  };
  const Case kCases[] = {
      {"bad\xff.txt", "bad\\xFF.txt", "is not valid UTF-8", ""},
      {"ctl\x01name", "ctl\\x01name", "holds the control character 0x01", ""},
      {"non\xef\xbf\xbe"
       "char",
       "non\\xEF\\xBF\\xBEchar", "holds the noncharacter U+FFFE", ""},
      {"sub\\file.dat", "sub\\file.dat", "holds a backslash", "sub/file.dat"},
      {"x.dat\\", "x.dat\\", "holds a backslash", "x.dat"},
  };
  enum class Made { kByPath, kChunkByPath, kHeld };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szShown);
    fs::remove_all(m_dir);
    Write("good.txt", "abc");
    Write(c.strFile, "x");
    if (!c.strTwin.empty()) Write(c.strTwin, "twin");
    const std::string strTop = c.strTwin.empty() ? "" : fs::path(c.strTwin).begin()->string();
    for (Made eMade : {Made::kByPath, Made::kChunkByPath, Made::kHeld}) {
      // A chunk alone lists the files as names; only the layer's list refuses a backslash.
      if (eMade == Made::kChunkByPath && !c.strTwin.empty()) continue;
      LogCapture capture;
      platform::HeldFolder objFolder;
      int nError = 0;
      if (eMade == Made::kChunkByPath) {
        EXPECT_FALSE(CChunk::CreateFromChunkDir(Dir()));
      } else if (eMade == Made::kByPath) {
        EXPECT_FALSE(CLayer::CreateFromSingleChunkDir(Dir(), true));
      } else {
        ASSERT_TRUE(objFolder.Open(m_dir.string(), nError)) << std::strerror(nError);
        EXPECT_FALSE(CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true));
      }
      // A chunk alone refuses it in its writer, which names it too.
      EXPECT_TRUE(capture.ContainsSubstring(
          eMade == Made::kChunkByPath ? std::string(c.szShown) : "'" + std::string(c.szShown) + "' " + c.szRule));
      for (const auto& e : fs::directory_iterator(m_dir)) {
        const std::string strName = e.path().filename().string();
        EXPECT_TRUE(strName == "good.txt" || strName == c.strFile || strName == strTop) << strName;
      }
    }
    // Once the file has a name XML can carry, the layer is made, each file named once.
    fs::rename(m_dir / c.strFile, m_dir / "fixed.txt");
    CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);
    ASSERT_TRUE(spLayer);
    EXPECT_EQ(spLayer->GetChunks()[0]->GetFiles().size(), c.strTwin.empty() ? 2u : 3u);
  }
}

// The chunk list written through the held layer folder lands there, whatever the folder's
// path leads to by then, and reads back as written.
TEST_F(LayerTest, TheChunkListGoesIntoTheHeldFolderNotWhereItsPathNowLeads) {
  Write("a.txt", "abc");
  Write("chunks.xml", "old");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);
  ASSERT_TRUE(spLayer);
  platform::HeldFolder objFolder = HoldAndSwapForALink();
  ASSERT_TRUE(CLayer::WriteChunksFile(objFolder, spLayer->GetChunks(), Dir()));
  ExpectUserFolderUntouched();
  EXPECT_EQ(Names(Moved()), (std::vector<std::string>{"a.txt", "chunks.xml"}));
  ChunkVec vecRead;
  ASSERT_TRUE(CChunksXMLParser::ParseChunksFile(CBWString((Moved() / "chunks.xml").string()), vecRead));
  ASSERT_EQ(vecRead.size(), 1u);
  EXPECT_EQ(vecRead[0]->GetHash(), kChunkAbc);

  // A list its writer refuses (none at all) keeps the old one and leaves nothing beside it.
  const std::string strBefore = velmora_test::ReadFile(Moved() / "chunks.xml");
  LogCapture capture;
  EXPECT_FALSE(CLayer::WriteChunksFile(objFolder, ChunkVec(), Dir()));
  EXPECT_EQ(velmora_test::ReadFile(Moved() / "chunks.xml"), strBefore);
  EXPECT_EQ(Names(Moved()), (std::vector<std::string>{"a.txt", "chunks.xml"}));
}

// A layer made from a held folder lists and hashes what that folder holds (the same layer
// as by its path), and writes its chunk list there, whatever the folder's path leads to by
// then. Nothing is renamed: the folder keeps its name and the layer records the path given.
TEST_F(LayerTest, ALayerFromAHeldFolderHashesWhatIsThere) {
  Write("a.txt", "abc");
  Write("deep/er/b.txt", "hello");
  Write("chunks.xml", "<chunks/>");
  fs::copy(m_dir, root() / "copy", fs::copy_options::recursive);
  CLayerPtr spByPath = CLayer::CreateFromSingleChunkDir(CBWString((root() / "copy").string()), true);
  ASSERT_TRUE(spByPath);

  platform::HeldFolder objFolder = HoldAndSwapForALink();
  LogCapture capture;
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true);
  ASSERT_TRUE(spLayer);
  EXPECT_EQ(spLayer->GetHash(), spByPath->GetHash());
  EXPECT_EQ(spLayer->GetLayerDir(), Dir());
  EXPECT_TRUE(spLayer->IsExplicitDir());
  ASSERT_EQ(spLayer->GetChunks().size(), 1u);
  EXPECT_EQ(spLayer->GetChunks()[0]->GetChunkDir(), Dir());
  EXPECT_EQ(spLayer->GetChunks()[0]->GetFiles().size(), 2u);
  ExpectUserFolderUntouched();
  EXPECT_EQ(Names(Moved()), (std::vector<std::string>{"a.txt", "chunks.xml", "deep"}));
  EXPECT_EQ(velmora_test::ReadFile(Moved() / "chunks.xml"), velmora_test::ReadFile(root() / "copy" / "chunks.xml"));
  // Its files are not logged one by one.
  EXPECT_FALSE(capture.ContainsSubstring("b.txt"));
}

// In a held folder a link of any kind, or anything but a regular file or a folder, refuses
// the layer (the entry named), and a quit stops the hashing: nothing is written either way.
TEST_F(LayerTest, ALayerFromAHeldFolderRefusesALinkInsideAndStopsAtAQuit) {
  Write("a/x.txt", "x");
  Write("b.txt", "abc");
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(m_dir.string(), nError)) << std::strerror(nError);
  for (const auto& fnMake : kOddEntryMakers) {
    const fs::path entry = m_dir / "a" / "odd";
    fnMake(entry);
    LogCapture capture;
    EXPECT_FALSE(CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true));
    EXPECT_TRUE(capture.ContainsSubstring("'a/odd'"));
    EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"a", "b.txt"}));
    fs::remove(entry);
  }
  // The folder "a" itself a link: refused the same, not followed.
  fs::rename(m_dir / "a", root() / "a-elsewhere");
  fs::create_directory_symlink(root() / "a-elsewhere", m_dir / "a");
  {
    LogCapture capture;
    EXPECT_FALSE(CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true));
    EXPECT_TRUE(capture.ContainsSubstring("'a' is a symbolic link"));
  }
  fs::remove(m_dir / "a");
  fs::rename(root() / "a-elsewhere", m_dir / "a");

  // Stopped after the first file's first look: nothing is written.
  int nAsked = 0;
  EXPECT_FALSE(CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true, [&nAsked] { return ++nAsked < 2; }));
  EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"a", "b.txt"}));
  EXPECT_TRUE(CLayer::CreateFromSingleChunkFolder(objFolder, Dir(), true));
  EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"a", "b.txt", "chunks.xml"}));
}

TEST_F(LayerTest, ValidationReportsChangedFiles) {
  Write("a.txt", "abc");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), true);
  ASSERT_TRUE(spLayer);
  Write("a.txt", "abd");
  CValidationOutput output;
  ASSERT_TRUE(spLayer->ValidateHashes(output));
  ASSERT_EQ(output.GetErrors().size(), 3u);
  EXPECT_TRUE(output.GetErrors()[0].StartsWith(CBWString("File hashes do not match: (a.txt, a.txt) (")));
  EXPECT_EQ(output.GetErrors()[1], CBWString("Layer '" + kLayerAbc + "' does not validate. Some chunks invalid."));
  // The layer hash recomputed from disk: SHA-256 over SHA-256("a.txt" + SHA-256("abd")).
  const CBWString kFromDisk("3e7863228624a71150d6bdbba5b7fc40ca6d776cdf1d01e2f7714cf3a8e234b8");
  EXPECT_EQ(output.GetErrors()[2], CBWString("Layer '" + kLayerAbc + "' does not validate. Hashes don't match. " +
                                             kLayerAbc + " != " + kFromDisk));
}

TEST_F(LayerTest, LoadLayerDirOutcomes) {
  CLayerPtr spLayer = CLayer::CreateFromDirOnly(Dir(), false);
  EXPECT_TRUE(spLayer->LoadLayerDir());
  EXPECT_TRUE(spLayer->GetChunks().empty());
  Write("chunks.xml", "<chunks><chunk size=\"1\"/><chunk size=\"oops\"/></chunks>");
  {
    LogCapture capture;
    EXPECT_FALSE(spLayer->LoadLayerDir());
    EXPECT_TRUE(capture.Contains("Result: 2"));
    EXPECT_TRUE(spLayer->GetChunks().empty());
  }
  LogCapture capture;
  EXPECT_TRUE(spLayer->LoadLayerDir(true));
  EXPECT_TRUE(spLayer->GetChunks().empty());
  Write("chunks.xml", "<chunks><chunk hash=\"x\" size=\"1\"/><chunk hash=\"x\" size=\"2\"/></chunks>");
  EXPECT_FALSE(spLayer->LoadLayerDir());  // a repeated hash
}

TEST_F(LayerTest, SaveLayerDirReplacesAnExistingTarget) {
  Write("a.txt", "abc");
  fs::create_directories(HashDir(kLayerAbc) / "stale");
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(Dir(), false);
  ASSERT_TRUE(spLayer);
  EXPECT_FALSE(fs::exists(HashDir(kLayerAbc) / "stale"));
  EXPECT_TRUE(fs::exists(HashDir(kLayerAbc) / "a.txt"));
}

TEST_F(LayerTest, AddChunkArchiveAndUninstallChunk) {
  std::string raw;
  auto add = [&raw](const std::string& path, const std::string& content) {
    const uint64_t n = content.size();
    raw.push_back(static_cast<char>(path.size()));
    raw.push_back(0);
    for (int i = 0; i < 8; ++i) raw.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    raw += path + content;
  };
  add("a.txt", "abc");
  add("deep/er/b.txt", "hello");
  uLongf size = compressBound(raw.size());
  std::string archive(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(archive.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 6),
            Z_OK);
  archive.resize(size);
  std::ofstream(root() / "c.archive", std::ios::binary) << archive;

  Write("keep.txt", "not in the chunk");
  CLayerPtr spLayer = CLayer::CreateFromDirOnly(Dir(), false);
  CChunkPtr spChunk = spLayer->AddChunkArchive(CBWString((root() / "c.archive").string()));
  ASSERT_TRUE(spChunk);
  EXPECT_EQ(spLayer->GetChunk(spChunk->GetHash()), spChunk);
  EXPECT_TRUE(fs::exists(m_dir / "deep/er/b.txt"));

  ASSERT_TRUE(spLayer->UninstallChunk(spChunk->GetHash()));
  EXPECT_TRUE(spLayer->GetChunks().empty());
  EXPECT_FALSE(fs::exists(m_dir / "a.txt"));
  EXPECT_FALSE(fs::exists(m_dir / "deep"));
  EXPECT_TRUE(fs::exists(m_dir / "keep.txt"));
}

// A file list reads regular files and folders only and follows no link: a folder holding
// anything else is refused, the entry named, so that nothing waits on a pipe, reads a device
// without end or reads outside the folder.
TEST_F(LayerTest, ListingFailsForMissingFolderAndRefusesWhatIsNotAFileOrFolder) {
  CChunk::PathVec vecPaths;
  {
    LogCapture capture;
    EXPECT_FALSE(GenerateFileList(CBWString((root() / "none").string()), CBWString(), vecPaths));
  }
  Write("a/x.txt", "x");
  ASSERT_TRUE(GenerateFileList(Dir(), CBWString(), vecPaths));
  EXPECT_EQ(vecPaths, CChunk::PathVec({CBWString("a/x.txt")}));
  for (const auto& fnMake : kOddEntryMakers) {
    const fs::path entry = m_dir / "a" / "odd";
    fnMake(entry);
    LogCapture capture;
    vecPaths.clear();
    EXPECT_FALSE(GenerateFileList(Dir(), CBWString(), vecPaths));
    EXPECT_TRUE(capture.ContainsSubstring("'a/odd'"));
    fs::remove(entry);
  }
}

TEST(NamedLayerTest, BindingAndSharing) {
  LogCapture capture;
  EXPECT_FALSE(CNamedLayer::Create(CBWString("Bin"), nullptr));
  CLayerPtr spLayer = CLayer::CreateFromExplicitDir(CBWString("/p/bin"), kLayerAbc, 0);
  CNamedLayerPtr spNamed = CNamedLayer::Create(CBWString("Bin"), spLayer);
  ASSERT_TRUE(spNamed);
  EXPECT_EQ(spNamed->GetHash(), kLayerAbc);
  EXPECT_EQ(spNamed->GetName(), CBWString("Bin"));

  CLayerPtr spOtherDir = CLayer::CreateFromExplicitDir(CBWString("/p/other"), kLayerAbc, 0);
  EXPECT_FALSE(spNamed->ValidateAndUpdateLayer(spOtherDir));
  EXPECT_EQ(spNamed->GetLayer(), spLayer);
  CLayerPtr spNotExplicit = CLayer::CreateFromDirOnly(CBWString("/p/bin"), false);
  spNotExplicit->SetHash(kLayerAbc);
  EXPECT_FALSE(spNamed->ValidateAndUpdateLayer(spNotExplicit));
  CLayerPtr spShared = CLayer::CreateFromExplicitDir(CBWString("/p/bin"), kLayerAbc, 7);
  EXPECT_TRUE(spNamed->ValidateAndUpdateLayer(spShared));
  EXPECT_EQ(spNamed->GetLayer(), spShared);
  EXPECT_FALSE(spNamed->ValidateAndUpdateLayer(nullptr));
  EXPECT_FALSE(spNamed->SetLayer(nullptr));

  CNamedLayer unbound(CBWString("Data"), nullptr);
  EXPECT_TRUE(unbound.GetHash().empty());
  EXPECT_TRUE(capture.ContainsSubstring("m_spLayer"));
}

}  // namespace
