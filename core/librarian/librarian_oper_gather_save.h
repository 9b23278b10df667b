// CLibrarianOperGatherSave: a disk operation that puts a save together from the folder a
// game handed over, without changing that folder: it opens and checks the folder and lists
// what it holds (CHandedSaveFolder::Open: through no link, regular files and folders only,
// none of the librarian's own; anything else refuses the save, named), has the product
// folder's owner make the new save folder and hold it (GetTree), copies each file into it
// through the folders held (CHandedSaveFolder::CopyInto), and makes the save's layer there
// from the copies: the files hashed and the chunk list written beside them, and the new
// folder checked to hold them still where they were made. Before anything is written it
// opens a flush of the product folder's file system through the folder its owner holds
// (GetFlush), through which a save of many files reaches the disk in one call instead of
// one per file.
//
// Created on the main thread by an add-save plan, performed once on a disk lane, released
// by its creator; GetLayer is read once the status says finished, GetError once it says
// failed. The new save folder, once made, is its creator's to have deleted; the handed
// folder, held, is the creator's to have emptied once the save is recorded. The tree
// through which the new folder was written is shared with its creator, which writes the
// save's document and has the folder put in place through it.
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/librarian/handed_save_folder.h"
#include "core/model/layer.h"
#include "platform/disk_flush.h"
#include "platform/folder_writer.h"

class CProductFolder;

class CLibrarianOperGatherSave : public CVelmoraOperation {
 public:
  CLibrarianOperGatherSave(std::shared_ptr<CHandedSaveFolder> spHanded, CBWString strGameFolder,
                           CHandedSaveFolder::OwnFolders objOwn, std::shared_ptr<const CProductFolder> spFolder,
                           std::filesystem::path newSave);
  bool Perform() override;

  const CLayerPtr& GetLayer() const { return m_spLayer; }
  // The new save folder as its owner made it and the copies were written (its root held).
  const std::shared_ptr<platform::WrittenTree>& GetTree() const { return m_spTree; }
  // The flush of the file system that holds the new save folder, opened before the folder
  // was made; null where it could not be opened. Read once the status says finished.
  const std::shared_ptr<platform::FileSystemFlush>& GetFlush() const { return m_spFlush; }
  // Why the save could not be put together, in words a user can act on.
  const CBWString& GetError() const { return m_strError; }

 protected:
  ~CLibrarianOperGatherSave() override = default;

 private:
  bool Fail(const CBWString& rStrError);

  const std::shared_ptr<CHandedSaveFolder> m_spHanded;
  const CBWString m_strGameFolder;
  const CHandedSaveFolder::OwnFolders m_objOwn;
  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::filesystem::path m_newSave;
  const std::shared_ptr<platform::WrittenTree> m_spTree;
  CLayerPtr m_spLayer;
  std::shared_ptr<platform::FileSystemFlush> m_spFlush;
  CBWString m_strError;
};
