// CLibrarianOperGatherSave: a disk operation that puts a save together from the folder a
// game handed over, without changing that folder: it lists the folder's files (regular
// files and folders only, no link followed: anything else refuses the save, named), gives
// each file, opened below the folder through no link, a second name in the new save folder
// (a hard link on the same file system; the game's folder keeps its own), and makes the
// save's layer there: the files hashed and the chunk list written beside them. A chunk list
// the game's folder holds is not taken.
//
// Created on the main thread by an add-save plan, performed once on a disk lane, released
// by its creator; GetLayer is read once the status says finished, GetError once it says
// failed. The new save folder, once made, is its creator's to have deleted.
#pragma once

#include <filesystem>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/layer.h"
#include "platform/file_below_folder.h"

class CLibrarianOperGatherSave : public CVelmoraOperation {
 public:
  CLibrarianOperGatherSave(std::filesystem::path gameFolder, std::filesystem::path newSave);
  bool Perform() override;

  const CLayerPtr& GetLayer() const { return m_spLayer; }
  // Why the save could not be put together, in words a user can act on.
  const CBWString& GetError() const { return m_strError; }

 protected:
  ~CLibrarianOperGatherSave() override = default;

 private:
  bool Fail(const CBWString& rStrError);
  bool LinkFile(const platform::HeldFolder& rSource, const CBWString& rStrRelPath);

  const std::filesystem::path m_gameFolder;
  const std::filesystem::path m_newSave;
  CLayerPtr m_spLayer;
  CBWString m_strError;
};
