// CLibrarianOperRemoveFolder: a disk operation that removes one folder with everything in
// it: the folders of a layer sync that failed, queued behind the operations that still
// write there so that it runs after them (where those are spread over several lanes, one
// removal of a group is queued on each of them and only the last to run removes the
// folder), and the leftovers of a product folder.
//
// Created on the main thread, performed once on a disk queue; its creator queues it and
// forgets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"

class CLibrarianOperRemoveFolder : public CVelmoraOperation {
 public:
  // The removals of a group not yet run; it starts at the number queued.
  using Group = std::shared_ptr<std::atomic<size_t>>;

  explicit CLibrarianOperRemoveFolder(const CBWString& rStrFolder, Group spGroup = nullptr)
      : m_strFolder(rStrFolder), m_spGroup(std::move(spGroup)) {}
  bool Perform() override;

 protected:
  ~CLibrarianOperRemoveFolder() override = default;

 private:
  const CBWString m_strFolder;
  const Group m_spGroup;
};
