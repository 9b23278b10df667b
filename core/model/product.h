// CProduct: the root of the content model, one game product with its releases and the
// product-wide table of layers by hash.
//
// Used by one thread at a time (no locks inside). Always held by CProductPtr. The product
// owns its releases; releases own playables and named layers and link back weakly; the
// layer table and every named layer share one CLayer object per layer hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/layer.h"
#include "core/model/vl_version.h"

class CProduct;
class CRelease;
class CPlayable;

using CProductPtr = std::shared_ptr<CProduct>;
using CReleasePtr = std::shared_ptr<CRelease>;
using CPlayablePtr = std::shared_ptr<CPlayable>;
using PlayableVec = std::vector<CPlayablePtr>;

class CProduct : public std::enable_shared_from_this<CProduct> {
 public:
  // Where the saves of a product are kept; 5 behaves as 4 everywhere.
  enum SavesLocation : int32_t {
    SAVES_IN_PRODUCT_FILE = 0,
    SAVES_IN_CONTENT_WAREHOUSE = 1,
    SAVES_IN_USER_DIR = 2,
    SAVES_IN_OWN_DIR = 3,
    SAVES_IN_PRODUCT_SUBDIRECTORY = 4,
  };
  // Process-wide; set once at start (the librarian sets 4) before other threads use the model.
  static std::atomic<SavesLocation> ms_eSavesLocation;

  using ReleaseVec = std::vector<CReleasePtr>;
  using ReleaseMap = std::map<CVLVersion, CReleasePtr>;
  using LayerMap = std::unordered_map<CBWString, CLayerPtr>;

  CProduct(const CProduct&) = delete;
  CProduct& operator=(const CProduct&) = delete;
  ~CProduct();

  // A new empty product: no name, file, releases or layers.
  static CProductPtr Create();

  const CBWString& GetName() const { return m_strName; }
  // Replaces the name; warns when a different non-empty name was set before.
  bool SetName(const CBWString& strName);
  // Plain setters: they touch neither the disk nor a lock.
  bool SetProductFile(const CBWString& strFilename);
  bool SetProductDirectory(const CBWString& strDirectory);
  const CBWString& GetProductFile() const { return m_strFilename; }
  const CBWString& GetProductDirectory() const { return m_strDirectory; }
  // The product folder joined with the file name.
  CBWString GetFullFilename() const;
  bool IsLoaded() const { return m_bIsLoaded; }

  // Releases in insertion order.
  const ReleaseVec& GetReleases() const { return m_vecReleases; }
  // Refuses a release whose version is equivalent under the ordering to a present one.
  bool AddRelease(const CReleasePtr& spRelease);
  bool RemoveRelease(const CReleasePtr& spRelease);
  // The release whose version is equivalent to the argument (1.01 finds 1.1), or empty.
  CReleasePtr GetRelease(const CVLVersion& objVersion) const;
  // The release with the greatest version, or empty.
  CReleasePtr GetNewestRelease() const;

  // The playable of that hash from the release with the greatest version that holds it.
  CPlayablePtr GetPlayableByHash(const CBWString& rStrHash) const;
  // Appends every release's playables, release after release; true.
  bool GetAllPlayables(PlayableVec& vecPlayables) const;
  bool ContainsSavePlayables() const;
  // At least one playable and all are saves (an autosave is not a save here).
  bool ContainsOnlySavePlayables() const;

  // Registers the layer under its hash; refuses an empty pointer, an empty or known hash.
  bool AddLayer(const CLayerPtr& spLayer);
  CLayerPtr GetLayerByHash(const CBWString& rStrHash) const;
  // The layer bound to that name in the newest release.
  CLayerPtr GetLayerByName(const CBWString& rStrLayerName) const;
  // Re-keys a layer after its content changed and sets its new hash.
  bool UpdateLayerHash(const CLayerPtr& spLayer, const CBWString& rStrNewHash);
  const LayerMap& GetLayers() const { return m_mapLayers; }
  // Empties releases and layers; name, file, folder and flags stay. True.
  bool ClearProduct();

  // Reads the save playable of that hash from the saves folder into this loaded product.
  bool LoadSavePlayableFromHash(const CBWString& rStrPlayableHash);

 private:
  CProduct() = default;

  CBWString m_strFilename;
  CBWString m_strDirectory;
  bool m_bIsLoaded = false;
  bool m_bSavesLoaded = false;
  bool m_bModsLoaded = false;
  CBWString m_strName;
  ReleaseVec m_vecReleases;
  ReleaseMap m_mapReleases;
  LayerMap m_mapLayers;
};
