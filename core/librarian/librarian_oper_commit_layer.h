// CLibrarianOperCommitLayer: a disk operation that finishes a layer's staging folder and
// puts it in place: writes the wanted chunk list into it as "chunks.xml", flushes the
// folder with all it holds to disk, then moves it to the layer's folder name in one step
// (swapping it with a folder already under that name, whose old content is then removed),
// and finally removes the layer's downloaded archives.
// Until the move the layer's folder, if any, is untouched.
//
// Created on the main thread by a layer sync, performed once on a disk queue, released by
// its creator; GetWriteError is read once the status says failed.
#pragma once

#include <cstddef>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"

class CLibrarianOperCommitLayer : public CVelmoraOperation {
 public:
  // rStrArchivesDir empty: no archives to remove (they belong to a local archives folder).
  CLibrarianOperCommitLayer(const ChunkVec& vecChunks, const CBWString& rStrStagingDir, const CBWString& rStrLayerDir,
                            const CBWString& rStrArchivesDir);
  bool Perform() override;
  const CBWString& GetWriteError() const { return m_strWriteError; }
  // Up to this many files a layer's new folder is flushed file by file.
  static constexpr size_t kFilesFlushedOneByOne = 64;

 protected:
  ~CLibrarianOperCommitLayer() override = default;

 private:
  bool FlushStagingFolder(int& nError) const;

  const ChunkVec m_vecChunks;
  const CBWString m_strStagingDir;
  const CBWString m_strLayerDir;
  const CBWString m_strArchivesDir;
  CBWString m_strWriteError;
};
