// CLibrarianOperCommitLayer: a disk operation that has the product folder's owner finish a
// layer's staging folder and put it in place (CProductFolder::PutStagingInPlace): its chunk
// list written, the folder with all it holds flushed to disk, then moved to the layer's
// folder name in one step (swapped with a folder already under that name, whose old content
// is then under the staging name). Until the move the layer's folder, if any, is untouched.
// What is left to delete afterwards (the old content, the downloaded archives) is for its
// creator to have deleted.
//
// Created on the main thread by a layer sync, performed once on a disk queue, released by
// its creator; GetWriteError is read once the status says failed.
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"
#include "platform/disk_flush.h"
#include "platform/folder_writer.h"

class CProductFolder;

class CLibrarianOperCommitLayer : public CVelmoraOperation {
 public:
  // spTree: the staging folder as it was made and written; pFlush: the flush opened as it
  // was made, empty to flush file by file.
  CLibrarianOperCommitLayer(std::shared_ptr<const CProductFolder> spFolder, const ChunkVec& vecChunks,
                            std::filesystem::path layerFolder, std::shared_ptr<platform::WrittenTree> spTree,
                            std::unique_ptr<platform::FileSystemFlush> pFlush);
  bool Perform() override;
  const CBWString& GetWriteError() const { return m_strWriteError; }

 protected:
  ~CLibrarianOperCommitLayer() override = default;

 private:
  const std::shared_ptr<const CProductFolder> m_spFolder;
  const ChunkVec m_vecChunks;
  const std::filesystem::path m_layerFolder;
  const std::shared_ptr<platform::WrittenTree> m_spTree;
  std::unique_ptr<platform::FileSystemFlush> m_pFlush;
  CBWString m_strWriteError;
};
