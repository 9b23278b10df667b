#include "core/librarian/librarian_oper_diff_product_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/util/velmora_operation_queue.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/layer_diff.h"
#include "tests/support/hang_bound.h"
#include "tests/support/temp_dir.h"

namespace {

CLayerPtr MakeLayer(char ch, const std::string& dir) {
  return std::make_shared<CLayer>(CBWString(dir.c_str()), CBWString(64, ch), 0, true);
}

// Waits (bounded) until the queue has finished or failed the operation.
int WaitForStatus(const CLibrarianOperDiffProductChunks* pOper) {
  const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(30));
  while (pOper->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pOper->GetStatus();
}

TEST(LibrarianOperDiffProductChunksTest, DiffsEveryLayerInOneStepOnTheDiskQueue) {
  velmora_test::TempDir dir;
  dir.WriteFile("one/kept.txt", "kept");
  dir.WriteFile("two/stray.txt", "stray");
  const CLayerPtr spOne = MakeLayer('1', (dir.path() / "one").string());
  CChunkPtr spChunk = CChunk::Create();
  spChunk->AddFile("kept.txt", CBWString(64, 'k'), 4);
  spChunk->SetHash(CBWString(64, 'c'));
  spOne->AddChunk(spChunk);
  const CLayerPtr spTwo = MakeLayer('2', (dir.path() / "two").string());

  CLibrarianOperDiffProductChunks::LayerMap mapLayers = {
      {spOne, MakeLayer('1', (dir.path() / "one").string())},
      {spTwo, MakeLayer('2', (dir.path() / "two").string())},
  };
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pOper = new CLibrarianOperDiffProductChunks(mapLayers, true, false);
  ASSERT_TRUE(spQueue->QueueOperation(pOper));
  ASSERT_EQ(WaitForStatus(pOper), CVelmoraOperation::OPER_STATUS_FINISHED);
  ASSERT_EQ(pOper->GetLayerDiffs().size(), 2u);
  for (const CLayerDiffPtr& spDiff : pOper->GetLayerDiffs()) {
    if (spDiff->GetLayer() == spOne) {
      // Not recorded in a chunk list: missing, although the file is there.
      EXPECT_EQ(spDiff->GetMissingChunks().count(spChunk), 1u);
      EXPECT_TRUE(spDiff->GetExtraFiles().empty());
    } else {
      ASSERT_EQ(spDiff->GetLayer(), spTwo);
      EXPECT_TRUE(spDiff->GetMissingChunks().empty());
      ASSERT_EQ(spDiff->GetExtraFiles().size(), 1u);
      EXPECT_EQ(spDiff->GetExtraFiles()[0].m_strPath, "stray.txt");
    }
  }
  pOper->Release();

  // A layer without installed counterpart fails the whole operation.
  mapLayers[spTwo] = nullptr;
  auto* pFailing = new CLibrarianOperDiffProductChunks(mapLayers, false, false);
  ASSERT_TRUE(spQueue->QueueOperation(pFailing));
  EXPECT_EQ(WaitForStatus(pFailing), CVelmoraOperation::OPER_STATUS_FAILED);
  pFailing->Release();
}

// Holds its lane (the thread that performs the queue's operations) until the test opens it.
class CLaneHold : public CVelmoraOperation {
 public:
  bool Perform() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvOpen.wait(lock, [this] { return m_bOpen; });
    MarkFinished();
    return true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cvOpen.notify_all();
  }

 protected:
  ~CLaneHold() override = default;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvOpen;
  bool m_bOpen = false;
};

// The diff of a plan whose REVOKABLE locks a writer revoked is let go of, but runs on, on
// the plan's disk queue, while the main thread changes the layers it compares: the commit
// gives the installed layer the new hash, folder and chunk list (its undo puts them back),
// and a lock taken again points the wanted layer at a folder. The diff works on the layers
// as they were when it was queued: it finds the folder intact, whatever the main thread did
// before or while it ran (and ThreadSanitizer finds no access of both threads).
TEST(LibrarianOperDiffProductChunksTest, DiffsTheLayersAsQueuedWhileTheMainThreadChangesThem) {
  velmora_test::TempDir dir;
  CChunkPtr spChunk = CChunk::Create();
  for (int i = 0; i < 200; ++i) {
    const std::string strFile = "f" + std::to_string(i) + ".txt";
    dir.WriteFile("installed/" + strFile, "x");
    // The hash of a file is not computed here (no hashing): only what the lists record.
    spChunk->AddFile(CBWString(strFile.c_str()), CBWString(64, 'a'), 1);
  }
  spChunk->SetHash(CBWString(64, 'c'));
  const std::string strInstalled = (dir.path() / "installed").string();
  const std::string strElsewhere = (dir.path() / "elsewhere").string();
  const CLayerPtr spInstalled = MakeLayer('1', strInstalled);
  ASSERT_TRUE(spInstalled->AddChunk(spChunk));
  const CLayerPtr spWanted = MakeLayer('1', strInstalled);
  ASSERT_TRUE(spWanted->AddChunk(spChunk));
  CChunkPtr spOtherChunk = CChunk::Create();
  spOtherChunk->AddFile("other.txt", CBWString(64, 'b'), 5);
  spOtherChunk->SetHash(CBWString(64, 'd'));

  // What a commit (and its undo) and a lock taken again do to the layers, in turn.
  auto fnChange = [&](int nTurn) {
    const bool bCommit = nTurn % 2 == 0;
    spInstalled->SetHash(CBWString(64, bCommit ? '2' : '3'));
    spInstalled->SetLayerDir(CBWString(strElsewhere.c_str()));
    spInstalled->SetChunks(bCommit ? ChunkVec{spOtherChunk} : ChunkVec{});
    spWanted->SetLayerDir(CBWString((strElsewhere + std::to_string(nTurn)).c_str()));
  };

  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  auto* pHold = new CLaneHold();
  ASSERT_TRUE(spQueue->QueueOperation(pHold));
  auto* pOper = new CLibrarianOperDiffProductChunks({{spWanted, spInstalled}}, false, false);
  ASSERT_TRUE(spQueue->QueueOperation(pOper));
  // Before the diff starts, and while it runs.
  int nTurn = 0;
  fnChange(nTurn++);
  pHold->Open();
  while (pOper->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING && nTurn < 100000) fnChange(nTurn++);
  ASSERT_EQ(WaitForStatus(pOper), CVelmoraOperation::OPER_STATUS_FINISHED);
  ASSERT_EQ(pOper->GetLayerDiffs().size(), 1u);
  const CLayerDiffPtr& spDiff = *pOper->GetLayerDiffs().begin();
  EXPECT_EQ(spDiff->GetLayer(), spWanted);
  EXPECT_TRUE(spDiff->GetMissingChunks().empty());
  EXPECT_TRUE(spDiff->GetExtraFiles().empty());
  pOper->Release();
  pHold->Release();
}

}  // namespace
