// CLibrarianOperLookAtSaveFolder: a disk operation that finds out what the folder of a save
// being added is, when the same save may have been made before (CSaveFolderJudge::Look:
// through the folders held, no link followed and no file opened that could make it wait).
//
// Created on the main thread by an add-save plan under the layer's lock, performed once on a
// disk lane, released by its creator; the judge's verdict and its reason are read once the
// status says finished. The queue told to stop ends it between two files, or inside a large
// one (failed).
#pragma once

#include <memory>

#include "common/util/velmora_operation.h"

class CSaveFolderJudge;

class CLibrarianOperLookAtSaveFolder : public CVelmoraOperation {
 public:
  explicit CLibrarianOperLookAtSaveFolder(std::shared_ptr<CSaveFolderJudge> spJudge);
  bool Perform() override;

 protected:
  ~CLibrarianOperLookAtSaveFolder() override = default;

 private:
  const std::shared_ptr<CSaveFolderJudge> m_spJudge;
};
