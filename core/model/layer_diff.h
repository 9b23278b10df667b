// CLayerDiff: how one layer folder on disk differs from the layer that is wanted there:
// the wanted chunks that must be installed (missing or damaged) and the files in the
// folder that no wanted chunk lists.
//
// Built on one thread (the plan's disk operation queue) and read-only afterwards, when it
// may be handed to the main thread. Holds the wanted layer and the wanted chunks it names;
// the installed layer is only read (its chunk list may be loaded from its folder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"
#include "core/model/file_hash_memo.h"
#include "core/model/layer.h"
#include "core/model/layer_diff_fwd.h"

namespace platform {
class HeldFolder;
}

class CLayerDiff {
 public:
  struct File {
    CChunkPtr m_spChunk;  // the wanted chunk listing the file; null for a file found on disk
    CBWString m_strPath;  // relative to the layer folder, '/' as separator
    CBWString m_strHash;  // expected hash, or for a disk file the one its "chunks.xml" records (may be empty)
    uint64_t m_uSize = 0;
  };
  using ChunkSet = std::unordered_set<CChunkPtr>;
  using FileVec = std::vector<File>;
  using PathSet = std::unordered_set<std::string>;

  explicit CLayerDiff(const CLayerPtr& spLayer);
  CLayerDiff(const CLayerDiff&) = delete;
  CLayerDiff& operator=(const CLayerDiff&) = delete;

  // The diff of the wanted layer's folder against the wanted layer, with the installed
  // layer's "chunks.xml" for the hashes recorded on disk. Null on failure.
  static CLayerDiffPtr Create(const CLayerPtr& spLayer, const CLayerPtr& spDiskLayer, bool bShouldHashFiles,
                              bool bVerbose);
  // The same diff worked out from rWanted, a snapshot of the wanted layer (CLayer::Snapshot),
  // for spLayer: spLayer itself is never read, so that another thread may change it meanwhile.
  // Files are hashed through pMemo when one is given (the plan's look), which keeps the
  // hashes of those not written since its last look. fnGoOn, when given, is asked before each
  // file and between the pieces of a large one: false ends the diff there (null, nothing
  // more logged), so that a quit does not wait for every byte of the layer. pLayerFolder,
  // when given, is the wanted layer's folder as its owner holds it (one not open: no folder
  // there); else the folder is opened here by its path (GetLayerDir), not followed where it
  // is a link.
  static CLayerDiffPtr CreateFromSnapshot(const CLayerPtr& spLayer, const CLayer& rWanted, const CLayerPtr& spDiskLayer,
                                          bool bShouldHashFiles, bool bVerbose, CFileHashMemo* pMemo = nullptr,
                                          const CChunk::GoOn& fnGoOn = {},
                                          const platform::HeldFolder* pLayerFolder = nullptr);

  // True when the folder already holds the wanted layer.
  bool IsEmpty() const { return m_setMissingChunks.empty() && m_vecExtraFiles.empty(); }
  const CLayerPtr& GetLayer() const { return m_spLayer; }
  const ChunkSet& GetMissingChunks() const { return m_setMissingChunks; }
  const FileVec& GetExtraFiles() const { return m_vecExtraFiles; }
  // Paths of the files of missing chunks that the folder already holds as wanted (by the
  // same test as above): an install can keep them instead of writing them again.
  const PathSet& GetIntactFilesOfMissingChunks() const { return m_setIntactInMissing; }

 private:
  // Compares the wanted layer's folder (GetLayerDir of rWanted, held as pLayerFolder when
  // given) with its chunks. A chunk is missing when one of its files is absent, has another
  // size, another recorded hash, cannot be read safely, or (bShouldHashFiles) hashes
  // differently. The walk lists each folder through the one held above it, and each file is
  // hashed through the layer folder held, one element after the other through no link, never
  // by its whole path, so a path of any length below the folder is compared. The walk never
  // follows a link out of the folder. A missing folder is no failure: every chunk is missing,
  // as for a folder that is itself a link.
  // Every file of a missing chunk is looked at, so that those already as wanted are known.
  bool FindDifferences(const CLayer& rWanted, const CLayerPtr& spDiskLayer, bool bShouldHashFiles, bool bVerbose,
                       CFileHashMemo* pMemo, const CChunk::GoOn& fnGoOn, const platform::HeldFolder* pLayerFolder);

  CLayerPtr m_spLayer;
  ChunkSet m_setMissingChunks;
  FileVec m_vecExtraFiles;
  PathSet m_setIntactInMissing;
};
