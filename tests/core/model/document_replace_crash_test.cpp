// A writer killed at any moment never leaves a missing, partial or foreign document: a
// child process rewrites "chunks.xml" and "product.xml" through the system's own writers in
// a loop and is killed with SIGKILL at random moments; after each kill both documents are
// the old or the new one, whole and readable by the system's readers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/content_files/product_xml_parser.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/product.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::ReadFile;

namespace {

constexpr int kKills = 200;

std::string Hash(char c) { return std::string(64, c); }

// A layer of one chunk whose files carry their hashes and sizes, so saving it only writes
// its document. Enough files that a write takes a while and kills land inside it.
CLayerPtr MakeLayer(const fs::path& dir, char cVariant, int nFiles) {
  CLayerPtr spLayer = CLayer::CreateFromExplicitDir(CBWString(dir.string()), CBWString(), 0);
  CChunkPtr spChunk = CChunk::Create(CBWString(dir.string()));
  for (int i = 0; i < nFiles; ++i) {
    const std::string strPath = "data/" + std::string(1, cVariant) + "/file-" + std::to_string(i) + ".pak";
    EXPECT_TRUE(spChunk->AddFile(CBWString(strPath), CBWString(Hash(cVariant)), 1000 + i));
  }
  EXPECT_TRUE(spChunk->SetHash(CBWString(Hash(cVariant))));
  EXPECT_TRUE(spChunk->SetSize(12345));
  EXPECT_TRUE(spLayer->AddChunk(spChunk));
  return spLayer;
}

std::string ProductDocument(int nReleases) {
  std::string strDoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n";
  for (int i = 0; i < nReleases; ++i) {
    strDoc += "\t<release version=\"1." + std::to_string(i) + "\">\n";
    strDoc += "\t\t<layer hash=\"" + Hash('b') + "\" size=\"10\" name=\"Bin\"/>\n";
    strDoc += "\t\t<playable hash=\"" + Hash('c') +
              "\" owner=\"maker\" type=\"standard\" name=\"Main\" "
              "version=\"1.0\">\n\t\t\t<parameters>--main</parameters>\n\t\t\t<layer name=\"Bin\"/>\n"
              "\t\t</playable>\n\t</release>\n";
  }
  return strDoc + "</product>\n";
}

class DocumentReplaceCrashTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    TempDirTest::TearDown();
  }

  // A product bound to <dir>/product.xml, loaded from the given document text.
  CProductPtr LoadProduct(const fs::path& dir, const std::string& strDoc) {
    m_dir->WriteFile(fs::relative(dir / "product.xml", root()).string(), strDoc);
    CProductPtr spProduct = CProduct::CreateFromFile(CBWString((dir / "product.xml").string()));
    EXPECT_TRUE(spProduct && spProduct->LoadProduct(0));
    return spProduct;
  }

  CProduct::SavesLocation m_eOldLocation{};
};

// Files other than the document that the writers left in the folder.
int CountTemporaryFiles(const fs::path& dir, const std::string& strDocument) {
  int nCount = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string strName = entry.path().filename().string();
    if (entry.is_regular_file() && strName != strDocument && strName.ends_with(".xml")) ++nCount;
  }
  return nCount;
}

TEST_F(DocumentReplaceCrashTest, KilledWritersLeaveTheOldOrTheNewDocument) {
  const fs::path layerDir = root() / "layer";
  const fs::path productDir = root() / "product";
  fs::create_directories(layerDir);
  fs::create_directories(productDir);

  // Two versions of each document, as the system's writers write them.
  const CLayerPtr spLayerA = MakeLayer(layerDir, 'a', 100);
  const CLayerPtr spLayerB = MakeLayer(layerDir, 'b', 300);
  ASSERT_TRUE(spLayerB->UpdateHashAndSaveLayerDir());
  const std::string strChunksB = ReadFile(layerDir / "chunks.xml");
  ASSERT_TRUE(spLayerA->UpdateHashAndSaveLayerDir());
  const std::string strChunksA = ReadFile(layerDir / "chunks.xml");
  ASSERT_NE(strChunksA, strChunksB);

  const CProductPtr spProductB = LoadProduct(productDir, ProductDocument(12));
  ASSERT_TRUE(spProductB->WriteProductFile());
  const std::string strProductB = ReadFile(productDir / "product.xml");
  const CProductPtr spProductA = LoadProduct(productDir, ProductDocument(3));
  ASSERT_TRUE(spProductA->WriteProductFile());
  const std::string strProductA = ReadFile(productDir / "product.xml");
  ASSERT_NE(strProductA, strProductB);

  auto writeAll = [&] {
    spLayerB->UpdateHashAndSaveLayerDir();
    spProductB->WriteProductFile();
    spLayerA->UpdateHashAndSaveLayerDir();
    spProductA->WriteProductFile();
  };
  // Kills spread over a round of writing, however fast this machine writes.
  const auto start = std::chrono::steady_clock::now();
  writeAll();
  const auto round = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const unsigned uSeed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(uSeed));
  std::mt19937 random(uSeed);
  std::uniform_int_distribution<long> delayMicros(0, round.count());
  int nKillsWithLeftovers = 0;

  for (int nKill = 0; nKill < kKills; ++nKill) {
    int arrPipe[2];
    ASSERT_EQ(pipe(arrPipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child says it runs, then rewrites both documents until it is killed; it never
      // returns to the test.
      close(arrPipe[0]);
      // A lock on a descriptor shared with the parent would outlive the kill: the child
      // opens its own, as a process of its own would.
      if (!spProductA->InitializeMutex() || !spProductB->InitializeMutex()) _exit(1);
      const char cReady = 'r';
      if (write(arrPipe[1], &cReady, 1) != 1) _exit(1);
      for (;;) writeAll();
    }
    close(arrPipe[1]);
    char cReady = 0;
    ASSERT_EQ(read(arrPipe[0], &cReady, 1), 1);
    close(arrPipe[0]);
    // The moment of the kill is what is random here.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);

    SCOPED_TRACE("kill " + std::to_string(nKill));
    const std::string strChunks = ReadFile(layerDir / "chunks.xml");
    ASSERT_TRUE(strChunks == strChunksA || strChunks == strChunksB) << "chunks.xml is neither version";
    const std::string strProduct = ReadFile(productDir / "product.xml");
    ASSERT_TRUE(strProduct == strProductA || strProduct == strProductB) << "product.xml is neither version";

    // The readers take exactly the document, never a temporary file beside it.
    CLayerPtr spRead = CLayer::CreateFromExplicitDir(CBWString(layerDir.string()), CBWString(), 0);
    ASSERT_TRUE(spRead->LoadLayerDir());
    ASSERT_EQ(spRead->GetChunks().size(), 1u);
    ASSERT_EQ(spRead->GetChunks()[0]->GetFiles().size(), strChunks == strChunksA ? 100u : 300u);
    CProductPtr spReadProduct = CProduct::CreateFromFile(CBWString((productDir / "product.xml").string()));
    ASSERT_TRUE(spReadProduct && spReadProduct->LoadProduct(0));
    ASSERT_EQ(spReadProduct->GetReleases().size(), strProduct == strProductA ? 3u : 12u);

    const int nLeftovers = CountTemporaryFiles(layerDir, "chunks.xml") + CountTemporaryFiles(productDir, "product.xml");
    if (nLeftovers > 0) ++nKillsWithLeftovers;
    // Clear what the killed writer left, so the next round shows whether it hit a write.
    for (const fs::path& dir : {layerDir, productDir}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string strName = entry.path().filename().string();
        if (entry.is_regular_file() && strName != "chunks.xml" && strName != "product.xml") fs::remove(entry.path());
      }
    }
  }
  // Otherwise no kill landed inside a write and the test proved nothing.
  EXPECT_GT(nKillsWithLeftovers, 0);
  std::printf("%d of %d kills interrupted a write and left a temporary file (a round of writes took %ld us)\n",
              nKillsWithLeftovers, kKills, static_cast<long>(round.count()));
}

}  // namespace
