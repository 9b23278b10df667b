// CLibrarianProduct: the librarian's handle on one installed product: its metadata (the
// product file) and the layer locks on its installed layers. It takes the product folder's
// owner (CProductFolder: the ownership against other librarian processes, and all work on
// the folders there), loads the product file, hands out layer locks, records installs in the
// product file, and answers the plans' questions about installed content. It tells the owner
// which layer folders the product names and which a plan holds.
//
// Main thread only; no lock of its own. Made only by Load; shared by every plan that holds
// it. The folder's owner is shared with it (see CProductFolder for how long it lives).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/librarian/librarian_layer_lock_state.h"
#include "core/librarian/save_layer_use.h"
#include "core/model/cw_product_ref.h"
#include "core/model/file_hash_memo.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "core/product_folder/product_folder.h"
#include "core/product_folder/save_layer_grace_ledger.h"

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
  CLibrarianProduct(CContentLibrarian* pLibrarian, const CBWString& rStrProduct);
  CLibrarianProduct(const CLibrarianProduct&) = delete;
  CLibrarianProduct& operator=(const CLibrarianProduct&) = delete;

  // Finds or creates the product folder, takes ownership and loads the product file; a save
  // in the saves folder that lacks its document beside product.xml then gets it
  // (CSaveDocumentCompletion). Empty on failure; an object owned elsewhere comes back
  // unloaded with its load result.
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

  // ---- What the looks at its files found ----
  // What the last status's look at the product's files found (CFileHashMemo): for each file
  // its identity and hash, good while the file is unwritten since, so that the product's next
  // look, by whichever plan, hashes again only the files written since. A look that may
  // change the disk takes them (TakeLookFindings), leaving none: a look after its change, or
  // an authorize with no status before it, reads every byte. Null while none is kept.
  const CFileHashMemo::Findings& GetLookFindings() const { return m_spLookFindings; }
  void SetLookFindings(CFileHashMemo::Findings spFindings) { m_spLookFindings = std::move(spFindings); }
  CFileHashMemo::Findings TakeLookFindings() { return std::move(m_spLookFindings); }

  // ---- Metadata ----
  // Each changes the product in memory and records the change in one write of the product
  // file (RecordChange): a failure leaves the product in memory as the product file names it.
  bool RemoveLayerFromMetadata(const CBWString& rStrHash);
  bool AddProductToMetadata(const CProductPtr& spAddProduct);
  // What recording one save changed in the product, for that record's withdrawal.
  struct SaveRecord {
    CBWString strHash;
    // The save's release, whether the record made it, and the names of its layers before.
    CVLVersion objRelease;
    bool bReleaseMade = false;
    std::set<CBWString> setLayerNamesBefore;
    // The save's playable there before (the same save recorded earlier), kept as it was,
    // and its release's version; null when there was none.
    CPlayablePtr spBefore;
    CVLVersion objBeforeRelease;
    // The create time of the playable the record put there, which tells it from one that a
    // later record of the same save put in its place.
    CPlayable::TimeStamp timeRecorded;
  };
  // AddProductToMetadata of the product of one new save (the playable of hash
  // rStrSaveHash), with what the record changed in rRecord.
  bool AddSaveToMetadata(const CProductPtr& spSaveProduct, const CBWString& rStrSaveHash, SaveRecord& rRecord);
  // Withdraws that record in one write of the product file (RecordChange): the playable it
  // put there leaves (unless a later record of the same save has taken its place, which
  // stands), the save's playable there before comes back, the layers it added to the
  // save's release and no playable there uses go, and so does the release where the record
  // made it and it is left empty. So product.xml and the product in memory are as before the
  // record, but for what other records changed since. False when it cannot (logged).
  bool WithdrawSaveFromMetadata(const SaveRecord& rRecord);

  // A layer an install has rebuilt: the installed layer, the wanted layer whose new folder
  // is now in place, and the folder the installed layer had.
  struct ReplacedLayer {
    CLayerPtr spInternalLayer;
    CLayerPtr spWantedLayer;
    CBWString strOldDir;
  };
  // Records a finished install in one write of the product file: the installed layers take
  // the rebuilt layers' hashes, folders and chunk lists (the playables that used an old
  // layer leave), and spAddProduct is merged in. An installed layer that a save on disk
  // plays with, or that a save recorded beside product.xml keeps while the grace holds it
  // (KeepForSaves), stays as it is, with its folder, in the save's release: the rebuilt
  // content is recorded as a layer of its own. A release left with no playable of its own
  // keeps only what the saves there keep and the grace holds, and goes when that is nothing.
  // The new layer folders are in place and
  // flushed to disk; the product folder is flushed before anything changes, so that the
  // product file never names a folder a power cut could take back. Until the write the
  // product file names the old layers, whose folders are untouched; once it and its folder
  // are on disk, the old folders no layer uses any more are deleted (listed first, so that
  // an owner killed before it deleted them has them deleted by the next one). A step that
  // fails leaves the product in memory as the product file on disk says it is: nothing is
  // changed before the flush, and what the write was to record is put back when it fails.
  // False then, with the reason in GetLastWriteError.
  bool CommitInstall(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct);
  // The system's reason for the last failed write of the product file.
  const CBWString& GetLastWriteError() const { return m_strLastWriteError; }

  // ---- The product folder ----
  // Its owner; empty for a product owned by another librarian.
  const std::shared_ptr<CProductFolder>& GetFolder() const { return m_spFolder; }
  // Has the owner delete what the product folder holds of ours and nothing uses any more
  // (CProductFolder::DeleteRetired and SweepLeftovers): what a run leaves behind, once it
  // ends. First, while no plan writes the product's layers, the product file stops naming
  // what a release kept only for saves holds and no save there has needed for the grace
  // (KeepForSaves).
  void RemoveLeftovers();

  // ---- Queries ----
  // Installed means that the product file names the playable and that the folder of every
  // layer it uses is there (a look per layer, none at the files): a release whose layer
  // folder went (removed by hand, or stepped aside and not put back) is not installed,
  // plays no game, and is fetched again by an install or a repair.
  bool IsPlayableInstalled(const CBWString& rStrHash) const;
  bool IsProductInstalled(const CProductPtr& spProduct) const;
  bool IsProductRefInstalled(const CCWProductRef& rProductRef) const;
  CPlayablePtr GetInstalledPlayable(const CBWString& rStrHash) const;
  // Why the playable the reference names by its hash, a save whose folder is here, can
  // never be played: its document gives no playable (it could not be read, or named a
  // layer it may not), or one without a layer of its own. Empty when it is no such save: a
  // save of this machine, which the warehouse cannot know, ends its play with this.
  CBWString WhySaveCannotPlay(const CCWProductRef& rProductRef) const;
  CProductPtr GetInstalledProduct(const CCWProductRef& rProductRef) const;
  // A plan holds a WRITE lock on one of the product's layers (an install rewrites it).
  bool HasWriteLockedLayer() const;
  bool GetAllInstalledPlayables(std::unique_ptr<CCWProductRef[]>* pArrPlayableRefs, int* pnPlayableRefCount) const;
  // What a repair asks the warehouse for: each installed playable it provides (a save,
  // which only this machine has, is none of them), then each release kept only for its
  // saves, of which only the layers it holds are repaired.
  struct RepairScope {
    // The playables, then the releases kept for saves.
    std::vector<CCWProductRef> vecRefs;
    // For the releases after the playables, in their order: version and the layers' hashes.
    std::vector<std::pair<CVLVersion, std::set<CBWString>>> vecSaveReleases;
    size_t PlayableCount() const { return vecRefs.size() - vecSaveReleases.size(); }
  };
  RepairScope GetRepairScope() const;
  // A save on disk and its own layer: a layer object of its own, in the save's own folder.
  struct SaveOnDisk {
    CPlayablePtr spSave;
    CLayerPtr spOwnLayer;
  };
  // The saves there are on disk now that have a layer of their own, each with that layer's
  // chunk list read from its own folder (or none, where that list cannot be read). Saves of
  // the same files name one layer by its hash; each gets its own here, so none is passed over.
  std::vector<SaveOnDisk> ReadSavesOnDisk() const;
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
  // What a commit changes in memory, kept until its write has succeeded: the releases as they
  // were (the commit changes copies of them) and the fields of the layers it rebuilds.
  struct CommitUndo {
    CProduct::ReleaseVec vecReleases;
    struct Layer {
      CLayerPtr spLayer;
      CBWString strHash;
      CBWString strDir;
      ChunkVec vecChunks;
    };
    std::vector<Layer> vecLayers;
    // Layers the commit added to the product's table (new content beside a kept layer).
    std::vector<CLayerPtr> vecAddedLayers;
  };

  bool LoadProductFile(uint32_t uiFlags);
  // False with the reason in m_strLastWriteError; the product file is then as it was.
  bool WriteProductFile();
  // Changes the product in memory with fnChange (which says whether it changed anything) and
  // records the change in one write of the product file. A change or a write that fails
  // leaves the product in memory as the product file names it (Undo); a write that fails is
  // fatal, as for every change of the metadata (ReportFatalError).
  bool RecordChange(const std::function<bool(bool& rbChanged)>& fnChange);
  // The in-memory halves of the metadata changes; the callers write the file.
  // Drops the layer from every release, with the playables that use it, except where a
  // save of the release keeps it (its saves stay too).
  bool DropLayerFromReleases(const CBWString& rStrHash, const CSaveLayerUse& rSaves, bool& rbRemoved, bool& rbFailed);
  // Drops, as DropLayerFromReleases does, every layer of another release that a release of
  // the installed product with a playable of its own names alike with other content: the
  // install replaces them as an update does, also when it found its own layer kept for a
  // save (going back to an older release), and what saves keep stays.
  bool DropSupersededLayers(const CProduct& rAddProduct, const CSaveLayerUse& rSaves, bool& rbFailed);
  // Brings every release with no playable of its own down to what the saves there keep
  // (CommitInstall); with bChange false only tells whether anything would change.
  bool TrimSaveOnlyReleases(const CSaveLayerUse& rSaves, bool bChange, bool& rbChanged);
  // The trim above recorded in the product file, when it changes anything (RemoveLeftovers),
  // for what the saves found (rFound) keep and the grace holds; true when the product file
  // was written anew.
  bool RecordWhatSavesNoLongerKeep(const CSaveLayerUse& rFound);
  // A layer of a release kept for saves, as the grace ledger names it.
  using GraceLayer = CSaveLayerGraceLedger::Layer;
  // Layers of releases (by version and hash).
  using ReleaseLayers = std::set<std::pair<CVLVersion, CBWString>>;
  // What a look keeps for saves: what the saves found (rFound) keep, and of the layers only
  // saves keep that no save found needs (UnneededSaveLayers) those the grace still holds
  // (CSaveLayerGrace, with the service's grace). With bRecord the grace ledger is brought up
  // to date first (a mark started for each such layer, the others dropped), and where it
  // cannot be written every such layer is kept on this look (logged). Nothing more is kept
  // while rFound is not known: everything is kept then anyway.
  CSaveLayerUse KeepForSaves(const CSaveLayerUse& rFound, const ReleaseLayers& setRecorded, bool bRecord) const;
  // The layers only saves keep that no save found (rFound) needs: every layer a release with
  // no playable of its own names (not a save's own layer), and of setRecorded (at a commit,
  // what the saves recorded beside product.xml keep) those a release of the product names.
  std::set<GraceLayer> UnneededSaveLayers(const CSaveLayerUse& rFound, const ReleaseLayers& setRecorded) const;
  // The layers that the saves recorded beside product.xml keep (each save's
  // save-playable-<hash>.xml, a product document cut to the save's release and the layers it
  // keeps), read through the product folder held. Where one cannot be read, what it keeps is
  // not known: every layer of every release counts (logged).
  ReleaseLayers LayersSavesRecorded() const;
  // Adds every layer the product's releases name, but a save's own, to rSetLayers.
  static void AddEveryLayer(const CProduct& rProduct, ReleaseLayers& rSetLayers);
  // The replaced layer is one a save keeps: the new content goes beside it.
  static bool IsKeptAside(const ReplacedLayer& rReplaced, const CSaveLayerUse& rSaves);
  bool MergeProduct(const CProductPtr& spAddProduct, bool& rbFailed);
  // The in-memory half of WithdrawSaveFromMetadata.
  bool TakeSaveOut(const SaveRecord& rRecord, bool& rbChanged);
  // The in-memory change CommitInstall records; rUndo gets what puts it back, also when it
  // fails half way.
  bool ChangeForCommit(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct,
                       const CSaveLayerUse& rSaves, CommitUndo& rUndo, bool& rbFailed);
  // Puts copies of the product's releases in their place, for a commit to change.
  bool CopyReleases(CommitUndo& rUndo);
  // Puts back what ChangeForCommit changed; false (a fatal error is reported) when it cannot.
  bool Undo(const CommitUndo& rUndo);
  // The product as the next load reads it: product.xml and the saves' own documents, read
  // through the product folder held (a link at its path, or in the saves folder, is not
  // followed).
  struct OnDisk {
    // Null when product.xml is there and cannot be read.
    CProductPtr spProduct;
    // False when a save could not be read.
    bool bSavesRead = false;
    // What the saves keep; nothing known (everything kept) when they could not be read.
    CSaveLayerUse SaveUse() const;
  };
  OnDisk ReadOnDisk() const;
  // What the product folder's owner is told: the layer folder names the product and the
  // product file on disk (rOnDisk) name (none known when a product file is there that
  // cannot be read), and those a plan of this process works on: of every layer a lock is
  // held on, and of the layers the holders want in its place.
  CProductFolder::LayerFolderUse GetLayerFolderUse(const OnDisk& rOnDisk) const;
  // Tells the use of the layers the product's releases name (a save's own layer is in the
  // saves folder, none of them).
  static void AddNamedLayers(const CProduct& rProduct, CProductFolder::LayerFolderUse& rUse);
  CPlayablePtr ResolveInstalled(const CCWProductRef& rProductRef) const;
  // The folder of every layer the installed playable uses is there (for a save kept in the
  // product's saves folder, its own layer's folder there).
  bool HasLayerFolders(const CPlayablePtr& spPlayable) const;

  CContentLibrarian* m_pLibrarian;
  CBWString m_strProduct;
  LibrarianProductLoadResult m_eLoadResult = LIBRARIAN_LOAD_NONE;
  int m_nLockFilePID = -1;
  CProductPtr m_spProduct;
  std::unordered_map<CLayerPtr, CLibrarianLayerLockStatePtr> m_mapLayerLockStates;
  uint64_t m_uLockLetGoCount = 0;
  std::shared_ptr<CProductFolder> m_spFolder;
  CBWString m_strLastWriteError;
  CFileHashMemo::Findings m_spLookFindings;
};
