#include "core/librarian/librarian_oper_diff_product_chunks.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
