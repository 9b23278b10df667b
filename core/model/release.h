// CRelease: one version of a product, with its game-module path, its playables, its named
// layers and a table of locale values.
//
// Used by one thread at a time, as the product that owns it. Always held by CReleasePtr;
// the product owns its releases and a release links back to it weakly. The release owns
// its playables and named layers; named layers share the product's CLayer of their hash.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/named_layer.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"

class CPlayableRef;
class CValidationOutput;

using CPlayableRefPtr = std::shared_ptr<CPlayableRef>;
// Uses of each named-layer object (by identity, not by name or hash) by playables.
using LayerUseCountMap = std::unordered_map<CNamedLayerPtr, int>;

class CRelease : public std::enable_shared_from_this<CRelease> {
 public:
  using LayerVec = std::vector<CNamedLayerPtr>;
  using LayerNameMap = std::unordered_map<CBWString, CNamedLayerPtr>;
  // Name and value of each locale in the order read or added, which is the order written.
  using LocaleList = std::vector<std::pair<CBWString, CBWString>>;

  CRelease(const CRelease&) = delete;
  CRelease& operator=(const CRelease&) = delete;

  // A new empty release of the product; not added to it (CProduct::AddRelease does that).
  static CReleasePtr Create(const CProductPtr& spProduct, const CVLVersion& objVersion, bool bUpdating);
  static CReleasePtr Create(const CProductPtr& spProduct, const CVLVersion& objVersion, const CBWString& strExtension,
                            bool bUpdating);

  // The owning product, or empty (with a report) once it is gone.
  CProductPtr GetProduct() const;
  const CVLVersion& GetVersion() const { return m_objVersion; }
  // Path of the game module relative to a layer folder; empty when none.
  const CBWString& GetExtension() const { return m_strExtension; }
  const PlayableVec& GetPlayables() const { return m_vecPlayables; }
  const LayerVec& GetLayers() const { return m_vecLayers; }
  const LocaleList& GetLocales() const { return m_vecLocales; }
  bool IsUpdating() const { return m_bUpdating; }
  // Sets the path when bOverwrite is true or none is set; otherwise logs and gives false.
  bool SetExtension(const CBWString& strExtension, bool bOverwrite);

  // Playables.
  bool AddPlayable(const CPlayablePtr& spPlayable);
  CPlayablePtr GetPlayableByHash(const CBWString& rStrHash) const;
  // Removes the first playable of the same name, type and version.
  bool RemovePlayable(const CPlayablePtr& spPlayable);
  // Removes this very playable: saves of one slot share their name, type and version.
  bool RemovePlayableItself(const CPlayablePtr& spPlayable);
  bool UninstallPlayable(const CPlayableRefPtr& spPlayableRef);
  // Removes the playable and the folders of the layers no other playable of this release uses.
  bool UninstallPlayable(const CPlayablePtr& spPlayable);
  bool ResolveSavedFromPlayables();
  bool ContainsOnlySavePlayables() const;

  // Named layers.
  bool AddLayer(const CNamedLayerPtr& spNamedLayer);
  bool RemoveLayer(const CNamedLayerPtr& spNamedLayer);
  bool UninstallLayer(const CNamedLayerPtr& spNamedLayer);
  bool HasLayer(const CBWString& rStrLayerName) const;
  CNamedLayerPtr GetNamedLayer(const CBWString& rStrLayerName) const;
  CLayerPtr GetLayer(const CBWString& rStrLayerName) const;
  CNamedLayerPtr GetNamedLayerByHash(const CBWString& rStrHash) const;
  CLayerPtr GetLayerByHash(const CBWString& rStrHash) const;
  bool GetLayerUseCounts(LayerUseCountMap& mapUseCounts) const;
  // The save of this release whose own layer (a save's first layer) the named layer is;
  // null when it is no save's.
  CPlayablePtr GetSaveOwningLayer(const CNamedLayerPtr& spNamedLayer) const;
  bool IsOwnLayerOfASave(const CNamedLayerPtr& spNamedLayer) const {
    return GetSaveOwningLayer(spNamedLayer) != nullptr;
  }
  // A playable of the release is none of its saves (an empty entry counts as one): a release
  // without one is kept only for its saves.
  bool HasPlayableOfItsOwn() const;
  // A layer of the release is none of its saves' own layers: the layers its saves play with.
  bool HoldsLayersBesidesItsSaves() const;

  // Locales.
  bool AddLocale(const CBWString& rStrName, const CBWString& rStrValue);
  bool RemoveLocale(const CBWString& rStrName);
  bool GetLocale(const CBWString& rStrName, CBWString& rStrValue) const;
  bool UpdateLocales(const LocaleList& vecLocales);

  // Merging a release just read into this one, and checking installed content.
  bool UpdateRelease(const CReleasePtr& spRelease);
  bool UpdateLayers(const LayerVec& vecLayers);
  bool UpdatePlayables(const PlayableVec& vecPlayables);
  bool Validate(CValidationOutput& rOutput);

 private:
  friend class CProduct;  // re-keys a release when it changes its version

  CRelease(const CProductPtr& spProduct, const CVLVersion& objVersion, const CBWString& strExtension, bool bUpdating);

  // True when another release of the product, or another playable of this release through
  // another name, still uses the named layer's folder.
  bool IsLayerUsedElsewhere(const CNamedLayerPtr& spNamedLayer, const CPlayablePtr& spPlayable,
                            const CProductPtr& spProduct) const;

  std::weak_ptr<CProduct> m_wpProduct;
  CVLVersion m_objVersion;
  CBWString m_strExtension;
  PlayableVec m_vecPlayables;
  LayerVec m_vecLayers;
  LayerNameMap m_mapLayers;
  LocaleList m_vecLocales;
  bool m_bUpdating = false;
};
