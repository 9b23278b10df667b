// CLibrarianOperRemoveFolder: a disk operation that removes one folder with everything in
// it: the folders of a layer sync that failed, queued behind the operations that still
// write there so that it runs after them, and the leftovers of a product folder.
//
// Created on the main thread, performed once on a disk queue; its creator queues it and
// forgets it.
#pragma once

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"

class CLibrarianOperRemoveFolder : public CVelmoraOperation {
 public:
  explicit CLibrarianOperRemoveFolder(const CBWString& rStrFolder) : m_strFolder(rStrFolder) {}
  bool Perform() override;

 protected:
  ~CLibrarianOperRemoveFolder() override = default;

 private:
  const CBWString m_strFolder;
};
