// CLibrarianOperDiffProductChunks: a disk operation that diffs the layers of a map in one
// step: a product's layers, or the plan's share of them on one disk lane (the plan's diff
// step queues one per layer, so that the layers are compared side by side).
//
// Created with new by the plan's diff step on the main thread, performed on the plan's
// disk queue or one of its lanes, released by its creator (CVelmoraOperation rules). The creator reads the
// diffs only once the status is OPER_STATUS_FINISHED. The operation works on snapshots of
// the layers (CLayer::Snapshot) taken as it is made, on the main thread, and reads nothing
// else of them: a plan whose REVOKABLE locks a writer revoked lets go of the operation, which
// may still be running while the main thread changes the installed layers (a commit and its
// undo) and points the wanted layers at other folders (a lock taken again). Given the plan's
// memo of hashes, the diff is part of one look of the plan's: it hashes through the memo,
// and the plan ends the look once every part has ended. Given the product folder's owner, each
// layer's folder is held through it (CProductFolder::HoldLayerFolder) and everything below it
// is listed and read from there, never by its whole path.
#pragma once

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/util/velmora_operation.h"
#include "core/model/file_hash_memo.h"
#include "core/model/layer.h"
#include "core/model/layer_diff_fwd.h"

class CProductFolder;
namespace platform {
class HeldFolder;
}

class CLibrarianOperDiffProductChunks : public CVelmoraOperation {
 public:
  // Wanted layer to the installed layer its folder is compared with.
  using LayerMap = std::unordered_map<CLayerPtr, CLayerPtr>;
  using LayerDiffSet = std::unordered_set<CLayerDiffPtr>;

  // Main thread: takes the snapshots of every layer of the map. spMemo may be null; so may
  // spFolder (each layer's folder then opened by its path).
  CLibrarianOperDiffProductChunks(const LayerMap& mapLayersToDiff, bool bShouldHashFiles, bool bVerbose,
                                  CFileHashMemoPtr spMemo = nullptr,
                                  std::shared_ptr<const CProductFolder> spFolder = nullptr);

  // Diffs every pair; false (the queue marks the operation failed) at the first failure.
  // Each diff names the wanted layer itself (CLayerDiff::GetLayer).
  bool Perform() override;

  const LayerDiffSet& GetLayerDiffs() const { return m_setLayerDiffs; }

 protected:
  ~CLibrarianOperDiffProductChunks() override = default;

 private:
  bool DiffEveryPair();
  // Holds the folder of the wanted layer (snapshot) through the product folder's owner; one not
  // open where there is none (a link there is none either).
  void HoldLayerFolder(const CLayer& rWanted, platform::HeldFolder& rOut) const;

  struct Pair {
    CLayerPtr spWanted;          // named by the diff, never read here
    CLayerPtr spWantedSnapshot;  // null when the wanted layer is
    CLayerPtr spInstalledSnapshot;
  };

  std::vector<Pair> m_vecPairs;
  const bool m_bShouldHashFiles;
  const bool m_bVerbose;
  const CFileHashMemoPtr m_spMemo;
  const std::shared_ptr<const CProductFolder> m_spFolder;
  LayerDiffSet m_setLayerDiffs;
};
