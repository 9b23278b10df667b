// CLibrarianOperStageLayer: a disk operation that begins the new folder of a layer beside
// the installed one, so that the installed folder stays whole until the new one replaces it
// in one step: the product folder's owner makes the fresh, empty staging folder before
// anything is kept or unpacked into it and, for a layer flushed with its whole file system,
// opens that flush through it at once, so that it sees every write error from here on.
// Files the installed folder holds and the wanted layer does not list stay behind; their
// sizes count as uninstalled.
//
// Created on the main thread by a layer sync, performed once on a disk queue, released by
// its creator; GetWriteError, TakeFlush and GetTree are used once the status says failed or
// finished.
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/layer_diff_fwd.h"
#include "platform/disk_flush.h"
#include "platform/folder_writer.h"

class CChangeProgress;
class CProductFolder;

class CLibrarianOperStageLayer : public CVelmoraOperation {
 public:
  // bFlushWholeFileSystem: the layer's flush goes through its file system
  // (CProductFolder::FlushesWholeFileSystem).
  CLibrarianOperStageLayer(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff,
                           std::shared_ptr<const CProductFolder> spFolder, std::filesystem::path layerFolder,
                           bool bFlushWholeFileSystem);
  bool Perform() override;
  // Why the staging folder could not be made, in the system's words.
  const CBWString& GetWriteError() const { return m_strWriteError; }
  // The flush opened on the staging folder, for the operation that puts it in place; empty
  // for a layer flushed file by file.
  std::unique_ptr<platform::FileSystemFlush> TakeFlush() { return std::move(m_pFlush); }
  // The staging folder as made and held, through which everything is written there.
  const std::shared_ptr<platform::WrittenTree>& GetTree() const { return m_spTree; }

 protected:
  ~CLibrarianOperStageLayer() override = default;

 private:
  CChangeProgress* const m_pProgress;
  const CLayerDiffPtr m_spLayerDiff;
  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::filesystem::path m_layerFolder;
  std::unique_ptr<platform::FileSystemFlush> m_pFlush;
  const std::shared_ptr<platform::WrittenTree> m_spTree;
  CBWString m_strWriteError;
};
