// CLibrarianOperPlaceSave: a disk operation that has the product folder's owner put a save
// put together in a new save folder in place (CProductFolder::PutSaveInPlace): the folder
// with all it holds (its files, chunk list and own document) flushed to disk, then renamed
// to the save's folder name in one step, so that the save is either whole with its
// documents or not there at all (with a flush of the file system opened before the folder
// was written, in one call), and only as it was written (spTree): anything else the rename
// put in place is taken back out and the save refused. With bReplace it takes the place of
// a folder there (a damaged copy of the same save), whose old content is then under the new
// save's name.
//
// Created on the main thread by an add-save plan, performed once on a disk lane, released
// by its creator; GetError is read once the status says failed.
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"

class CProductFolder;
namespace platform {
class FileSystemFlush;
class WrittenTree;
}  // namespace platform

class CLibrarianOperPlaceSave : public CVelmoraOperation {
 public:
  CLibrarianOperPlaceSave(std::shared_ptr<const CProductFolder> spFolder,
                          std::shared_ptr<const platform::WrittenTree> spTree, std::filesystem::path newSave,
                          std::filesystem::path saveFolder, bool bReplace = false,
                          std::shared_ptr<platform::FileSystemFlush> spFlush = nullptr);
  bool Perform() override;
  const CBWString& GetError() const { return m_strError; }

 protected:
  ~CLibrarianOperPlaceSave() override = default;

 private:
  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::shared_ptr<const platform::WrittenTree> m_spTree;
  const std::filesystem::path m_newSave;
  const std::filesystem::path m_saveFolder;
  const bool m_bReplace;
  const std::shared_ptr<platform::FileSystemFlush> m_spFlush;
  CBWString m_strError;
};
