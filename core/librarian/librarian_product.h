// CLibrarianProduct: the librarian's handle on one installed product. It takes ownership of
// the product against other librarian processes (an exclusive lock on the product folder's
// ".librarian.lock", which names the owning process), loads the product file, hands out
// layer locks on the installed layers, keeps the product file in step with the layer
// folders, and answers the plans' questions about installed content.
//
// Main thread only; no lock of its own. Made only by Load; shared by every plan that holds
// it (and by the engine's folder removals under way); ownership lasts until the last holder
// lets go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/librarian/librarian_layer_lock_state.h"
#include "core/model/cw_product_ref.h"
#include "core/model/product.h"

namespace platform {
class FileLock;
}

class CContentLibrarian;
class CLibrarianProduct;
using CLibrarianProductPtr = std::shared_ptr<CLibrarianProduct>;

enum LibrarianProductLoadResult : int32_t {
  LIBRARIAN_LOAD_NONE = 0,
  LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN = 1,
  LIBRARIAN_LOAD_BLOCKED_BY_LEGACY_LOCK = 2,
  LIBRARIAN_LOAD_LOADED = 3,
};

class CLibrarianProduct : public std::enable_shared_from_this<CLibrarianProduct> {
 public:
  static const CBWString STR_LOCK_FILE;  // ".librarian.lock"

  CLibrarianProduct(CContentLibrarian* pLibrarian, const CBWString& rStrProduct, const CBWString& rStrLockFile);
  // Gives up ownership when held.
  ~CLibrarianProduct();
  CLibrarianProduct(const CLibrarianProduct&) = delete;
  CLibrarianProduct& operator=(const CLibrarianProduct&) = delete;

  // Finds or creates the product folder, takes ownership and loads the product file. Empty
  // on failure; an object owned elsewhere comes back unloaded with its load result.
  static CLibrarianProductPtr Load(CContentLibrarian* pLibrarian, const CBWString& rStrProduct, uint32_t uiFlags);

  LibrarianProductLoadResult GetLoadResult() const { return m_eLoadResult; }
  // The owner's process ID read from the lock file when refused; -1 when none was read.
  int GetLockFilePID() const { return m_nLockFilePID; }
  const CProductPtr& GetProduct() const { return m_spProduct; }

  // ---- Layer locks ----
  CLibrarianLayerLockSetPtr AcquireLayerLockSet(const CProductPtr& spProduct, LayerLockType eType);
  CLibrarianLayerLockPtr AcquireLayerLock(const CNamedLayerPtr& spNamedLayer, LayerLockType eType);
  CLibrarianLayerLockSetPtr AcquireLocksForDiffing(const CProductPtr& spProduct) {
    return AcquireLayerLockSet(spProduct, LAYER_LOCK_TYPE_REVOKABLE);
  }
  CLibrarianLayerLockSetPtr AcquireLocksForPlaying(const CProductPtr& spProduct) {
    return AcquireLayerLockSet(spProduct, LAYER_LOCK_TYPE_PLAY);
  }
  CLibrarianLayerLockPtr AcquireLockForSaving(const CNamedLayerPtr& spNamedLayer) {
    return AcquireLayerLock(spNamedLayer, LAYER_LOCK_TYPE_WRITE);
  }
  // Turns a held REVOKABLE set into READ and WRITE locks, all or none: when any lock would
  // be refused the set ends NOLOCK. Nothing on disk or in the product file changes.
  bool UpgradeToChangeLocks(const CLibrarianLayerLockSetPtr& spLayerLockSet);
  // How many holds that could refuse a request (WRITE, READ, PLAY) have been let go of on the
  // product's layer tables; each one also wakes the engine. A plan refused a lock finds the
  // same refusal until it moves: the engine steps such a plan again only then.
  uint64_t GetLockLetGoCount() const { return m_uLockLetGoCount; }

  // ---- Metadata ----
  bool RemoveLayerFromMetadata(const CBWString& rStrHash);
  bool AddProductToMetadata(const CProductPtr& spAddProduct);

  // A layer an install has rebuilt: the installed layer, the wanted layer whose new folder
  // is now in place, and the folder the installed layer had.
  struct ReplacedLayer {
    CLayerPtr spInternalLayer;
    CLayerPtr spWantedLayer;
    CBWString strOldDir;
  };
  // Records a finished install in one write of the product file: the installed layers take
  // the rebuilt layers' hashes, folders and chunk lists (the playables that used an old
  // layer leave), and spAddProduct is merged in. The new layer folders are in place and
  // flushed to disk; the product folder is flushed before the write, so that the product
  // file never names a folder a power cut could take back. Until that write the product
  // file names the old layers, whose folders are untouched; once it and its folder are on
  // disk, the old folders no layer uses any more are removed (listed first in
  // STR_RETIRED_FILE, so that an owner that is killed before it removed them has them
  // removed by the next one), and so is every other leftover (RemoveLeftovers). A failed
  // write is a fatal error, as for the other metadata changes.
  bool CommitInstall(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct);
  // The system's reason for the last failed write of the product file.
  const CBWString& GetLastWriteError() const { return m_strLastWriteError; }
  // ".retired-layers": the folder names an install is about to stop using.
  static const CBWString STR_RETIRED_FILE;

  // ---- Leftovers ----
  // Removes the folders of this product folder that the product file does not name and no
  // plan of this process uses (no lock is held on their layer): layer folders (left by a
  // kill, or of layers a release dropped), "-archives", "-new" and "-new.old" folders, and
  // folders an earlier removal did not finish. Documents, saves and every name the
  // librarian does not make stay; no layer folder goes while a product file is there that
  // cannot be read. Each folder is renamed aside at once and deleted on the engine's lane.
  void RemoveLeftovers();
  // Renames the folder (one of this product folder's) aside at once and deletes it on the
  // engine's removal lane. False, with the folder left as it was, when it cannot be renamed.
  bool RemoveFolder(const std::filesystem::path& folder);

  // ---- Queries ----
  bool IsPlayableInstalled(const CBWString& rStrHash) const;
  bool IsProductInstalled(const CProductPtr& spProduct) const;
  bool IsProductRefInstalled(const CCWProductRef& rProductRef) const;
  CPlayablePtr GetInstalledPlayable(const CBWString& rStrHash) const;
  CProductPtr GetInstalledProduct(const CCWProductRef& rProductRef) const;
  // A plan holds a WRITE lock on one of the product's layers (an install rewrites it).
  bool HasWriteLockedLayer() const;
  bool GetAllInstalledPlayables(std::unique_ptr<CCWProductRef[]>* pArrPlayableRefs, int* pnPlayableRefCount) const;
  CBWString GetProductDirectory() const;
  const CBWString& GetName() const { return m_strProduct; }

 private:
  // The installed layer that a wanted layer's lock goes on: the one with its hash, else,
  // when the engine matches so, the one with its name; empty when there is none yet.
  CLayerPtr FindInstalledLayer(const CNamedLayerPtr& spNamedLayer) const;
  // The kinds of holder that would refuse a lock of eType on one of the product's layers;
  // empty when every one would be granted. Changes nothing.
  std::set<LayerLockType> RefusingLocks(const CProductPtr& spProduct, LayerLockType eType) const;
  // What the layer tables call as a refusing holder lets go (held weakly: a lock may keep
  // its table beyond the product).
  CLibrarianLayerLockState::LetGoNotice LockLetGoNotice();
  bool AcquireProductLock();
  bool LoadProductFile(uint32_t uiFlags);
  bool ReleaseProductLock();
  bool WriteProductFileOrReportFatal();
  // The in-memory halves of the metadata changes; the callers write the file.
  bool DropLayerFromReleases(const CBWString& rStrHash, bool& rbRemoved, bool& rbFailed);
  bool MergeProduct(const CProductPtr& spAddProduct, bool& rbFailed);
  // Removes the folders named in STR_RETIRED_FILE that are leftovers (see RemoveLeftovers),
  // then the list itself.
  void RemoveRetiredFolders();
  // Done once ownership is taken: the temporary documents and "-new" folders an owner
  // killed mid-write left, and the layer folders the swap fallback had stepped aside to
  // "-new.old" put back where they are missing.
  void RemoveLeftoversOfADeadOwner();
  // The layer folder names that the product and the product file on disk name; false when
  // a product file is there that cannot be read (then no name is known to be unused).
  bool GetNamedLayerFolders(std::set<std::string>& rSetNames) const;
  // The layer folder names that a plan of this process works on: those of every layer that
  // a lock is held on, and those of the layers the holders want in its place.
  std::set<std::string> GetLayerFoldersInUse() const;
  // The folder a wanted layer is compared with: the installed layer's, or the wanted
  // layer's own when one is there whole.
  CBWString FolderToCompare(const CLayerPtr& spInternalLayer, const CLayerPtr& spExternalLayer) const;
  CPlayablePtr ResolveInstalled(const CCWProductRef& rProductRef) const;

  CContentLibrarian* m_pLibrarian;
  CBWString m_strProduct;
  LibrarianProductLoadResult m_eLoadResult = LIBRARIAN_LOAD_NONE;
  int m_nLockFilePID = -1;
  CProductPtr m_spProduct;
  std::unordered_map<CLayerPtr, CLibrarianLayerLockStatePtr> m_mapLayerLockStates;
  uint64_t m_uLockLetGoCount = 0;
  CBWString m_pathLockFile;
  std::unique_ptr<platform::FileLock> m_pLockFile;
  bool m_bOwned = false;
  CBWString m_strLastWriteError;
};
