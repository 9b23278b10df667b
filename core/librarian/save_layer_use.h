// CSaveLayerUse: what the saves of a product keep of its releases: for each release, the
// layers (by hash) that a save plays with besides its own layer, and the playable hash of
// every save. Read off a product as a load from disk makes it (product.xml and every save
// document), so that a commit or a sweep acts on the saves that are there when it runs,
// those a game wrote without the librarian included. A save keeps the layers it was made
// with: an update records the new release beside them rather than in their place. A look
// adds the layers that no save found needs and the grace still holds (Keep).
//
// A plain value; any thread.
#pragma once

#include <map>
#include <set>

#include "common/text/bw_string.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"

class CSaveLayerUse {
 public:
  // Nothing is known: every layer counts as kept (see IsKnown).
  CSaveLayerUse() = default;
  // The saves of the product, read with them.
  static CSaveLayerUse Of(const CProduct& rProduct);

  // False when the saves could not be read: no layer is then known to be free.
  bool IsKnown() const { return m_bKnown; }
  // A save of that release plays with the layer of that hash.
  bool Keeps(const CVLVersion& objRelease, const CBWString& rStrLayerHash) const;
  // A save of any release plays with the layer of that hash.
  bool KeepsAnywhere(const CBWString& rStrLayerHash) const;
  // A save of that playable hash is there.
  bool HasSave(const CBWString& rStrSaveHash) const;

  // Counts the layer as kept by a save of that release too: one that no save found needs
  // and the grace still holds (CSaveLayerGrace). Nothing changes while nothing is known.
  void Keep(const CVLVersion& objRelease, const CBWString& rStrLayerHash);

 private:
  bool m_bKnown = false;
  std::map<CVLVersion, std::set<CBWString>> m_mapKept;
  std::set<CBWString> m_setSaves;
};
