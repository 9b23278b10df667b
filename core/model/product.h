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
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/named_mutex.h"
#include "core/model/layer.h"
#include "core/model/vl_version.h"

class CContentLocator;
class CNamedLayer;
class CSavePlayableDesc;
class CReplacementFile;
class CProduct;
class CRelease;
class CPlayable;
namespace platform {
class HeldFolder;
}  // namespace platform

using CProductPtr = std::shared_ptr<CProduct>;
using CReleasePtr = std::shared_ptr<CRelease>;
using CPlayablePtr = std::shared_ptr<CPlayable>;
using PlayableVec = std::vector<CPlayablePtr>;
using CNamedLayerPtr = std::shared_ptr<CNamedLayer>;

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
  // True for SAVES_IN_PRODUCT_SUBDIRECTORY and for 5, its older name.
  static bool IsSavesInProductSubdirectory(int nLocation);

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
  // Gives a release of this product another version and re-keys it; refuses a version that
  // another release already has.
  bool UpdateReleaseVersion(const CReleasePtr& spRelease, const CVLVersion& objVersion);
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
  // Takes the layer out of the table, when the table holds it under its hash.
  bool RemoveLayer(const CLayerPtr& spLayer);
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
  // Whether the saves folder holds a save of that playable hash (where saves have documents
  // of their own): only such a playable can be read from disk by its hash.
  bool HasSaveFolder(const CBWString& rStrPlayableHash) const;

  // ---- Saves, mods and user folders (product_saves.cpp, product_user_folders.cpp) ----

  // The folder that holds the saves of a product by the saves location; the product folder
  // is the document path's parent.
  static bool GetSavesDirectory(const CBWString& rStrProductFile, const CBWString& rStrProductName,
                                CBWString& rStrSavesDirectory);
  bool GetSavesDirectory(CBWString& rStrSavesDirectory) const;
  // User data folder / product name / "Saves" (or "Mods"), unless overridden per product.
  static bool GetUserSavesDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory);
  static bool GetUserModsDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory);
  // The user's Application Support folder + "Brackwater Software", created when missing.
  static bool GetAppDataDir(CBWString& rStrPathData);
  // Writes one save playable document per save into the user saves folder (location 2 only).
  bool WriteSaves();
  // False only when a save-breaking version of the product lies between the two versions.
  static bool AreSavesCompatible(const CBWString& rStrProductName, const CVLVersion& objVersionA,
                                 const CVLVersion& objVersionB);
  // A product of one release holding one new save playable made from the running playable,
  // logged as the save being made unless bLogged is false (a product composed only to be
  // measured).
  static CProductPtr CreateSavePlayableProduct(const CPlayablePtr& spRunningPlayable,
                                               const CNamedLayerPtr& spSavedLayer, const CSavePlayableDesc& rSaveDesc,
                                               CBWString* pStrPlayableHash, bool bLogged = true);

  // Per-product folder overrides (nothing in the system fills them), each under its mutex.
  using UserDirMap = std::map<CBWString, CBWString>;
  static UserDirMap ms_mapUserSaveDirectories;
  static std::recursive_mutex ms_mutexUserSaveDirectories;
  static UserDirMap ms_mapUserModsDirectories;
  static std::recursive_mutex ms_mutexUserModsDirectories;
  // Product name to the versions that break older saves, under its mutex.
  using SaveBreakingReleaseMap = std::map<CBWString, std::set<CVLVersion>>;
  static SaveBreakingReleaseMap ms_mapSaveBreakingReleases;
  static std::recursive_mutex ms_mutexSaveBreakingReleases;

  // ---- The product document on disk (product_file.cpp) ----
  // A product document is read and replaced only while the product's named mutex is held,
  // in every process; the mutex is named after the document's folder and file name.

  // "product.xml", the document in every product folder.
  static const CBWString ms_strDefaultProductFilename;
  // The temporary name a new product document is written under before it is put in place
  // (CReplacementFile's pattern).
  static constexpr const char* kProductTempPattern = "product-%lld.xml";
  // Flags of LoadProduct.
  static constexpr uint32_t LOAD_SAVES = 1;
  static constexpr uint32_t LOAD_MODS = 2;
  // A missing or unreadable document, or failed mods or saves, does not fail the load.
  static constexpr uint32_t LOAD_CONTINUE_ON_ERROR = 4;
  using LockResult = CNamedMutex::LockResult;

  // A product bound to the document at that path (which must not exist or be a regular
  // file), with its mutex; nothing is read.
  static CProductPtr CreateFromFile(const CBWString& rStrFilename);
  // Bound to "product.xml" in the product's folder under the locator (created when missing).
  static CProductPtr CreateFromContentDir(const CContentLocator& rObjContentLocator, const CBWString& rStrProductName);
  static CProductPtr CreateFromSystemContentDir(const CBWString& rStrProductName);
  static bool GetProductFile(const CContentLocator& rObjContentLocator, const CBWString& rStrProductName,
                             CBWString& rStrFilename);
  static bool GetSystemProductFile(const CBWString& rStrProductName, CBWString& rStrFilename);
  // Never creates a folder.
  static bool GetSystemProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory);
  static bool UnSetSystemProductDirectory(const CBWString& rStrProductName, const CBWString& rStrDirectory);

  // Names the mutex after the lower-cased folder and file name (SHA-256, hex).
  bool InitializeMutex();
  // The product's named mutex, or null before InitializeMutex.
  CNamedMutex* GetProductMutex() const { return m_pProductMutex.get(); }
  // Reads the document (under the mutex), then mods and saves as the flags ask. Once.
  bool LoadProduct(uint32_t uiFlags);
  LockResult LockAndLoadProduct(uint32_t uiFlags);
  // The same, reading the document and the saves' own documents through the product folder
  // held open as rProductFolder (ReadThrough), never by a path: what a path names now (a
  // folder swapped for a link, say) is not read. Mods, in the user's folder, are read by path.
  bool LoadProductIn(const platform::HeldFolder& rProductFolder, uint32_t uiFlags);
  LockResult LockAndLoadProductIn(const platform::HeldFolder& rProductFolder, uint32_t uiFlags);
  // From now on the product reads its documents below its folder (product.xml, the saves'
  // own documents, also a save read on demand by its hash, and whether a save's folder is
  // there) through a descriptor of its own of rProductFolder, the product folder held open:
  // every name below it reached through no link, never by a path. False (logged) when that
  // descriptor cannot be had; the product then reads as before.
  bool ReadThrough(const platform::HeldFolder& rProductFolder);
  // File locks are not used on this platform: the product mutex alone excludes other
  // processes. LockProductFile answers LOCK_RESULT_LOCKED, the others true.
  LockResult LockProductFile(bool bWrite);
  bool UnlockProductFile();
  bool HasFileLock() const;
  bool HasWriteLock() const;
  // Replaces the document with the current tree: written to a temporary file first, then
  // renamed over the old one in one step under the mutex. Saves and mods kept in documents
  // of their own are left out of it (CProductXMLWriter). True only once the new document is
  // in place.
  bool WriteProductFile();
  // The same through the product's folder held open as rProductFolder (it is not made
  // here): the temporary file is created in it exclusively through no link, written through
  // its descriptor, flushed, and renamed over the document's name in the same folder under
  // the mutex, whatever the folder's path names by then. A failure's cause is logged and
  // left in fs_last_error.
  bool WriteProductFile(const platform::HeldFolder& rProductFolder);
  // Gives the product's layers their chunks from a layers document.
  bool LoadLayersFile(const CBWString& rStrLayersFile);

  // Saves and mods kept outside the product document.
  bool LoadSaves();
  // Reads the saves kept outside the product document into this product, loaded or not;
  // rnRefused counts the save documents that could not be read (the others are).
  bool ReadSaves(size_t& rnRefused);
  // The same where the saves folder is in the product folder held open as rProductFolder:
  // read through it (ReadThrough), no link followed (CProductSaveXMLParser::ParseSavesFolderIn).
  // Saves kept in the user's folder are read by path.
  bool ReadSavesIn(const platform::HeldFolder& rProductFolder, size_t& rnRefused);
  bool LoadMods();
  bool AreSavesLoaded() const { return m_bSavesLoaded; }
  // Whether ReadSaves is reading every save of the saves folder now: each document is read
  // once in that walk, and a save's link to the save it was saved from is made at its end
  // from what was read, never by reading that other save again.
  bool IsReadingEverySave() const { return m_bReadingEverySave; }
  bool AreModsLoaded() const { return m_bModsLoaded; }

 private:
  CProduct() = default;

  // The document parse of LoadProduct, under the product mutex (through m_spReadFolder where
  // there is one); rbMissing: there is no document.
  bool ReadProductFile(const CBWString& strProductFilename, bool bContinueOnError, bool& rbMissing);
  // Whether the product may be written now (bound to a document, named, its mutex made,
  // saves where the document may leave them out); logs why not.
  bool CanWriteProductFile() const;
  // Puts the written temporary file in place of the document, under the product mutex.
  bool ReplaceProductFile(CReplacementFile& rObjTemp);

  CBWString m_strFilename;
  CBWString m_strDirectory;
  bool m_bIsLoaded = false;
  bool m_bSavesLoaded = false;
  bool m_bModsLoaded = false;
  bool m_bReadingEverySave = false;
  void* m_pvFileLock = nullptr;  // always null on this platform
  CBWString m_strName;
  ReleaseVec m_vecReleases;
  ReleaseMap m_mapReleases;
  LayerMap m_mapLayers;
  std::unique_ptr<CNamedMutex> m_pProductMutex;
  // The product folder the documents are read through (ReadThrough); null: by path.
  std::shared_ptr<const platform::HeldFolder> m_spReadFolder;
};
