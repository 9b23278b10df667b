// CProduct bound to its product document: factories over files and content folders, the
// product's named mutex, loading, and replacing the document.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/named_mutex_scope.h"
#include "core/content_files/layers_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/content_files/product_xml_writer.h"
#include "core/model/content_locator.h"
#include "core/model/product.h"
#include "core/model/system_content_roots.h"
#include "platform/held_folder.h"

const CBWString CProduct::ms_strDefaultProductFilename("product.xml");

namespace {

// Shared by the read and the replace path, which both give up when the mutex cannot be had.
void LogMutexNotTaken(const CBWString& strProductFilename) {
  BW_LOG_ERROR(VELMORA, "Unable to take the product mutex for '%s'", strProductFilename.c_str());
}

}  // namespace

// ---- Factories and paths ----

CProductPtr CProduct::CreateFromFile(const CBWString& rStrFilename) {
  std::filesystem::path pathFile;
  // A path ending in a slash has an empty file name and is refused. A path where nothing exists
  // yet passes, so a product can be bound to its document before the first write creates it.
  const bool bValid = fs_to_path(rStrFilename, pathFile) && !pathFile.filename().empty() &&
                      (!fs_exists(pathFile) || fs_is_regular_file(pathFile));
  if (!bValid) {
    BW_LOG_ERROR(VELMORA, "Invalid filename '%s'", rStrFilename.c_str());
    return nullptr;
  }
  CProductPtr spProduct = Create();
  spProduct->SetProductFile(fs_to_string(pathFile.filename()));
  spProduct->SetProductDirectory(fs_to_string(pathFile.parent_path()));
  // Must follow the two setters: the mutex name is computed from the folder and the file name they
  // store.
  if (BW_CALL_FAILED(spProduct->InitializeMutex())) return nullptr;
  return spProduct;
}

CProductPtr CProduct::CreateFromContentDir(const CContentLocator& rObjContentLocator,
                                           const CBWString& rStrProductName) {
  CBWString strFilename;
  // The folder may be created by this step, and it stays even if binding the product fails
  // afterwards.
  if (BW_CALL_FAILED(GetProductFile(rObjContentLocator, rStrProductName, strFilename))) return nullptr;
  CProductPtr spProduct = CreateFromFile(strFilename);
  if (BW_CREATE_FAILED(spProduct)) return nullptr;
  return spProduct;
}

CProductPtr CProduct::CreateFromSystemContentDir(const CBWString& rStrProductName) {
  return CreateFromContentDir(CSystemContentRoots::GetSystemContentLocator(), rStrProductName);
}

bool CProduct::GetProductFile(const CContentLocator& rObjContentLocator, const CBWString& rStrProductName,
                              CBWString& rStrFilename) {
  CBWString strProductDir;
  // Asking for the file name alone can therefore create the product's folder, also through
  // GetSystemProductFile. GetSystemProductDirectory uses the look-up for existing folders instead.
  if (BW_CALL_FAILED(rObjContentLocator.GetOrCreateProductDirectory(rStrProductName, strProductDir))) return false;
  return fs_join(strProductDir, ms_strDefaultProductFilename, rStrFilename);
}

bool CProduct::GetSystemProductFile(const CBWString& rStrProductName, CBWString& rStrFilename) {
  return GetProductFile(CSystemContentRoots::GetSystemContentLocator(), rStrProductName, rStrFilename);
}

bool CProduct::GetSystemProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) {
  CContentLocator objContentLocator = CSystemContentRoots::GetSystemContentLocator();
  if (BW_CALL_FAILED(objContentLocator.GetExistingProductDirectory(rStrProductName, rStrDirectory))) return false;
  return true;
}

bool CProduct::UnSetSystemProductDirectory(const CBWString& rStrProductName, const CBWString& rStrDirectory) {
  CContentLocator objContentLocator = CSystemContentRoots::GetSystemContentLocator();
  if (BW_CALL_FAILED(objContentLocator.RemoveOldDirLinks(rStrProductName, rStrDirectory))) return false;
  return true;
}

// ---- The product mutex ----

bool CProduct::InitializeMutex() {
  // Every process that binds the same folder and file name, in any letter case, shares the lock.
  const CBWString strDirectory = m_strDirectory.ToLower();
  const CBWString strFilename = m_strFilename.ToLower();
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  // Folder first, then file name, both lower-cased: every process has to feed the hasher in the
  // same way, or the digests and with them the mutex names would differ and the processes would
  // not exclude each other.
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strDirectory))) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strFilename))) return false;
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  const CBWString& strHash = hasher.GetHash();
  if (BW_CHECK_FAILED(!strHash.empty())) return false;
  // The lock takes the digest's first characters, handed over directly so that a normal
  // load reports no cut name.
  m_pProductMutex =
      std::make_unique<CNamedMutex>(CBWString(strHash.data(), static_cast<size_t>(CNamedMutex::kSemNameMaxLen)));
  return true;
}

// ---- File locks: not used on this platform ----

CProduct::LockResult CProduct::LockProductFile(bool /*bWrite*/) { return CNamedMutex::LOCK_RESULT_LOCKED; }
bool CProduct::UnlockProductFile() { return true; }
bool CProduct::HasFileLock() const { return true; }
// CanWriteProductFile insists on this answer, so false here would refuse every write.
bool CProduct::HasWriteLock() const { return true; }

// ---- Loading ----

bool CProduct::ReadThrough(const platform::HeldFolder& rProductFolder) {
  // The duplicate is built in a local object and assigned last, so a failure leaves the folder
  // used so far, or reading by path, as it was. The product keeps its own duplicate and does not
  // depend on how long the caller's folder object lives.
  auto spFolder = std::make_shared<platform::HeldFolder>();
  int nError = 0;
  if (!spFolder->Duplicate(rProductFolder, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to hold the product folder %s to read it (%s)", m_strDirectory.c_str(),
                 std::strerror(nError));
    return false;
  }
  m_spReadFolder = std::move(spFolder);
  return true;
}

bool CProduct::LoadProductIn(const platform::HeldFolder& rProductFolder, uint32_t uiFlags) {
  // The folder has to be set first, because LoadProduct chooses between folder and path by it. It
  // stays set after the load, also after a failed one, and serves later reads.
  return ReadThrough(rProductFolder) && LoadProduct(uiFlags);
}

bool CProduct::LoadProduct(uint32_t uiFlags) {
  // A load that failed while reading the document leaves the flag false and may be tried again.
  if (BW_CHECK_FAILED(!m_bIsLoaded)) return false;
  const bool bContinueOnError = (uiFlags & LOAD_CONTINUE_ON_ERROR) != 0;
  const CBWString strProductFilename = GetFullFilename();
  // With a held folder the path is not asked, since it may name something else by now; whether the
  // document is missing is then learned from the parse. By path, a missing document skips
  // ReadProductFile, and no mutex is needed.
  bool bMissing = !m_spReadFolder && !fs_exists(strProductFilename);
  if (!bMissing && !ReadProductFile(strProductFilename, bContinueOnError, bMissing)) return false;
  // With flags 5 (LOAD_SAVES and LOAD_CONTINUE_ON_ERROR) a missing document is passed over: the
  // product counts as loaded, mods are skipped, LoadSaves runs, and the result is true even if it
  // fails. With flags 1 the same document ends the load here.
  if (bMissing && !bContinueOnError) {
    BW_LOG_ERROR(VELMORA, "Product file doesn't exist: %s", strProductFilename.c_str());
    return false;
  }
  // Set before mods and saves are read, so a failure in either still leaves the product loaded,
  // and a second LoadProduct is refused.
  m_bIsLoaded = true;
  // Without LOAD_CONTINUE_ON_ERROR failed mods end the load before any saves are read; with it the
  // saves are still tried.
  if ((uiFlags & LOAD_MODS) != 0 && BW_CALL_FAILED(LoadMods()) && !bContinueOnError) return false;
  if ((uiFlags & LOAD_SAVES) != 0 && BW_CALL_FAILED(LoadSaves())) return bContinueOnError;
  return true;
}

bool CProduct::ReadProductFile(const CBWString& strProductFilename, bool bContinueOnError, bool& rbMissing) {
  rbMissing = false;
  // Null for a product that came straight from Create; CreateFromFile is what makes the mutex.
  if (m_pProductMutex == nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pProductMutex != __null");
    return false;
  }
  // Writers replace the document under the same mutex; without it there is no reading.
  CNamedMutexScope objMutexScope(m_pProductMutex.get());
  // The scope keeps the mutex until this method returns, so it covers the whole parse. LoadProduct
  // reads mods and saves after that, outside this scope.
  if (!objMutexScope.IsLocked()) {
    LogMutexNotTaken(strProductFilename);
    return false;
  }
  BW_LOG_INFO(VELMORA, "Parsing product file");
  // Filled only by the parse through the held folder. The by-path parse leaves it 0, so a document
  // that vanishes after the existence test counts as a parse failure, not as missing.
  int nError = 0;
  const bool bParsed =
      m_spReadFolder ? CProductXMLParser::ParseProductFileIn(*m_spReadFolder, m_strFilename.GetUTF8(),
                                                             strProductFilename, shared_from_this(), nError)
                     : !BW_CALL_FAILED(CProductXMLParser::ParseProductFile(strProductFilename, shared_from_this()));
  // Reported as success with rbMissing set, so that LoadProduct applies one rule to a missing
  // document, whether it was looked for by path or through the folder.
  if (!bParsed && m_spReadFolder && nError == ENOENT) {
    rbMissing = true;
    return true;
  }
  if (!bParsed) {
    // The product keeps what the reader added unless the caller asked to go on.
    if (!bContinueOnError) return false;
    BW_LOG_INFO(VELMORA, "Ignoring parse errors...");
    // Drops whatever releases and layers were read before the error, so a caller that goes on gets
    // an empty tree and not part of one. The name, if the reader had set it, stays.
    ClearProduct();
  }
  BW_LOG_INFO(VELMORA, "Parsed product file");
  return true;
}

CProduct::LockResult CProduct::LockAndLoadProduct(uint32_t uiFlags) {
  if (m_pvFileLock != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pvFileLock == __null");
    return CNamedMutex::LOCK_RESULT_FAILED;
  }
  const LockResult eResult = LockProductFile(false);
  if (eResult != CNamedMutex::LOCK_RESULT_LOCKED) return eResult;
  // A result of LOCK_RESULT_LOCKED tells that the load succeeded, not that the product mutex is
  // still held: ReadProductFile's scope has ended by then.
  if (BW_CALL_FAILED(LoadProduct(uiFlags))) return CNamedMutex::LOCK_RESULT_FAILED;
  return CNamedMutex::LOCK_RESULT_LOCKED;
}

CProduct::LockResult CProduct::LockAndLoadProductIn(const platform::HeldFolder& rProductFolder, uint32_t uiFlags) {
  if (m_pvFileLock != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pvFileLock == __null");
    return CNamedMutex::LOCK_RESULT_FAILED;
  }
  const LockResult eResult = LockProductFile(false);
  if (eResult != CNamedMutex::LOCK_RESULT_LOCKED) return eResult;
  // A folder that cannot be duplicated gives LOCK_RESULT_FAILED just like a document that cannot
  // be read.
  if (BW_CALL_FAILED(LoadProductIn(rProductFolder, uiFlags))) return CNamedMutex::LOCK_RESULT_FAILED;
  return CNamedMutex::LOCK_RESULT_LOCKED;
}

bool CProduct::LoadLayersFile(const CBWString& rStrLayersFile) {
  std::filesystem::path pathLayersFile;
  if (!fs_to_path(rStrLayersFile, pathLayersFile)) return false;
  if (BW_CHECK_FAILED(fs_exists(pathLayersFile))) return false;
  // The reader fills the product's own layer objects: every named layer sees the chunks.
  SortedLayerMap mapLayers;
  for (const auto& [strHash, spLayer] : m_mapLayers) {
    // One empty pointer in the table fails the call before the document is opened, so no layer has
    // been changed at that point.
    if (BW_IS_NULL(spLayer)) return false;
    mapLayers.emplace(strHash, spLayer);
  }
  CLayersXMLParser objXMLParser(mapLayers);
  // Nothing is rolled back here on failure: chunks the reader has already given to a layer stay in
  // it.
  if (BW_CALL_FAILED(objXMLParser.ParseFile(rStrLayersFile))) return false;
  return true;
}

// ---- Writing ----

bool CProduct::CanWriteProductFile() const {
  // Folder and file name form the target path, and the mutex checked below guards its replacement.
  // Both overloads of WriteProductFile pass through here before they touch the disk.
  if (BW_CHECK_FAILED(!m_strFilename.empty())) return false;
  if (BW_CHECK_FAILED(!m_strDirectory.empty())) return false;
  if (BW_CHECK_FAILED(!m_strName.empty())) return false;
  if (BW_CHECK_FAILED(HasWriteLock())) return false;
  if (m_pProductMutex == nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pProductMutex != __null");
    return false;
  }
  const int nSavesLocation = ms_eSavesLocation.load();
  // With saves loaded, locations 0, 1, 3, 4 and 5 pass, while 2 and any value outside 0 to 5 are
  // refused. With no saves loaded the location does not matter. The value is held as an int
  // because 5 has no enumerator.
  if (m_bSavesLoaded && (nSavesLocation == SAVES_IN_USER_DIR || nSavesLocation < 0 || nSavesLocation > 5)) {
    BW_LOG_ERROR(VELMORA,
                 "Tried to write a product file %s when saves were loaded but saves are not located in the "
                 "product file.",
                 m_strFilename.c_str());
    return false;
  }
  return true;
}

bool CProduct::WriteProductFile() {
  if (!CanWriteProductFile()) return false;

  std::filesystem::path pathProductDir;
  if (!fs_to_path(m_strDirectory, pathProductDir)) return false;
  // The first write of a product may find no folder yet. Only this overload creates one; the other
  // is handed a folder that is already open.
  if (!fs_exists(pathProductDir) && BW_CALL_FAILED(fs_create_directories(pathProductDir))) {
    BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed. (%s)", m_strDirectory.c_str(), fs_last_error());
    return false;
  }

  // "product-%lld.xml" in the product folder. The writer creates it itself (refusing an
  // existing file); a document left half-written goes with objTemp.
  CReplacementFile objTemp(GetFullFilename());
  if (BW_CALL_FAILED(objTemp.ChooseTempName(CProduct::kProductTempPattern))) return false;
  const CBWString strTempFilename = objTemp.GetTempPath();
  BW_LOG_DEBUG(VELMORA, "Generated temp filename '%s'", strTempFilename.c_str());
  if (BW_CALL_FAILED(CProductXMLWriter::WriteProductFile(this, strTempFilename))) return false;
  BW_LOG_DEBUG(VELMORA, "Wrote product.xml file to '%s'", strTempFilename.c_str());
  BW_LOG_INFO(VELMORA, "Saves location: %d", ms_eSavesLocation.load());

  // While saves live in their own documents the writer leaves them out, so a product that
  // holds saves (a play or a save loaded them) is written as one that does not: the
  // document is put in place like any other, and true means it is.
  std::filesystem::path pathTempFile;
  if (!fs_to_path(strTempFilename, pathTempFile)) return false;
  // Confirms that the writer really left a file at the temporary path before the current document
  // is put at stake by the rename.
  if (BW_CHECK_FAILED(fs_exists(pathTempFile))) return false;
  BW_LOG_DEBUG(VELMORA, "New file exists '%s'", strTempFilename.c_str());
  // The mutex is taken inside this call, around the rename alone, so this method does not keep
  // other processes waiting while the document is being written out.
  return ReplaceProductFile(objTemp);
}

bool CProduct::WriteProductFile(const platform::HeldFolder& rProductFolder) {
  if (!CanWriteProductFile()) return false;
  // Saves that leave the document move out first (through the folder held), also when the
  // document below is then refused.
  CProductXMLWriter objWriter(this);
  if (BW_CALL_FAILED(objWriter.WriteSavesIn(rProductFolder))) return false;
  // "product-%lld.xml" made in the folder held, never through a link; a document left
  // half-written goes with objTemp.
  CReplacementFile objTemp(rProductFolder, m_strFilename);
  if (!objTemp.CreateTemp(CProduct::kProductTempPattern)) {
    // The replacement object keeps its own error text; copying it to fs_last_error lets callers
    // find the cause there, as the header promises for this overload.
    fs_set_last_error(objTemp.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Unable to create a temporary product file beside %s (%s)", GetFullFilename().c_str(),
                 objTemp.GetErrorText().c_str());
    return false;
  }
  // Written through the descriptor that CreateTemp opened, so the content goes into the file just
  // created even if its path has come to name something else. That is also why no existence test
  // by path follows, unlike in the other overload.
  if (BW_CALL_FAILED(objWriter.WriteDocumentInto(objTemp.GetDescriptor(), objTemp.GetTempPath()))) return false;
  BW_LOG_DEBUG(VELMORA, "Wrote product.xml file to '%s'", objTemp.GetTempPath().c_str());
  return ReplaceProductFile(objTemp);
}

bool CProduct::ReplaceProductFile(CReplacementFile& rObjTemp) {
  const CBWString strFullProductFilename = GetFullFilename();
  const CBWString strTempFilename = rObjTemp.GetTempPath();
  // Both callers have passed CanWriteProductFile, so the mutex exists here. Taking the same mutex
  // as ReadProductFile keeps the rename from falling into the middle of another process's parse.
  CNamedMutexScope objMutexScope(m_pProductMutex.get());
  // Giving up here leaves the old document in place, and the new one is discarded together with
  // the caller's temporary file object.
  if (!objMutexScope.IsLocked()) {
    LogMutexNotTaken(strFullProductFilename);
    return false;
  }
  BW_LOG_INFO(VELMORA, "Renaming product.xml");
  // One rename replaces the old document: there is never a moment without one.
  if (!rObjTemp.CommitReplacing()) {
    fs_set_last_error(rObjTemp.GetErrorText().GetUTF8());
    BW_REPORT(ReportCallFailed, "fs_rename(pathTempFile, pathFullProductFilename)");
    BW_LOG_ERROR(VELMORA, "Failed to rename from %s to %s (%s)", strTempFilename.c_str(),
                 strFullProductFilename.c_str(), rObjTemp.GetErrorText().c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Wrote product to '%s'", strFullProductFilename.c_str());
  return true;
}
