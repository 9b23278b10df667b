/*
 * Reads save documents into an existing product, singly or by walking the saves folder, by path or
 * through a held folder. A new parser is made per document; it records the saves added and the
 * playables skipped, and the walks compare that record with the folder's name to count the saves
 * they refuse. Reading one save by its hash ends by folding releases that hold nothing but saves
 * into the newest release. The handlers extend those of the product document and replace the steps
 * in which a save differs, such as choosing the release and placing its layers.
 */
#include "core/content_files/product_save_xml_parser.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable_type.h"
#include "platform/held_folder.h"

namespace {

// The hash becomes a folder name, so its form is tested before a path is built from it; szWhat
// names the value in the log. A hash of 63 characters is refused, and so is one with a capital A.
bool IsFolderHash(const CBWString& rStrHash, const char* szWhat) {
  if (IsValidContentHash(rStrHash)) return true;
  BW_LOG_ERROR(VELMORA, "%s '%s' cannot name a save folder: 64 lowercase hexadecimal characters expected", szWhat,
               rStrHash.c_str());
  return false;
}

// Whether the document just read (rParser) under a save's folder name is the save that
// name holds: every playable it held was taken, and each is a save of that name. Another
// save's document at the name, or one whose playable was skipped, is a save that cannot be
// read: logged, and the saves it added are taken out again, so that none is read twice.
bool IsSaveOfItsFolder(const CProductSaveXMLParser& rParser, std::string_view strFolderName,
                       const std::filesystem::path& shown) {
  const CProductSaveXMLParser::DocumentRead& rRead = rParser.GetDocumentRead();
  const CContentFolderNames::SaveFolderName objName = CContentFolderNames::ParseSaveFolderName(strFolderName);
  // The first reason found is the one logged. A document with one skipped playable and no save
  // reports the skipped playable, not the missing save, because that points to the earlier
  // message.
  const char* szWhy = rRead.nSkipped != 0      ? "its playable could not be taken (see above)"
                      : rRead.vecSaves.empty() ? "its document holds no save"
                                               : nullptr;
  // Looks at names only while no reason is known. One save of another name is enough to refuse the
  // document as a whole.
  for (const CPlayablePtr& spSave : rRead.vecSaves)
    if (!szWhy && !objName.Holds(std::string_view(spSave->GetHash().data(), spSave->GetHash().size())))
      szWhy = "its document is another save's";
  if (!szWhy) return true;
  BW_LOG_WARN(VELMORA, "The save at %s cannot be read: %s", shown.parent_path().c_str(), szWhy);
  // Takes out each save the document added, also one whose name did fit. A save that belongs to no
  // release has nothing to be removed from; a failed removal does not stop the loop.
  for (const CPlayablePtr& spSave : rRead.vecSaves)
    if (const CReleasePtr spRelease = spSave->GetRelease()) BW_CALL_FAILED(spRelease->RemovePlayableItself(spSave));
  return false;
}

}  // namespace

// ---- Reader and entry points ----

CProductSaveXMLParser::CProductSaveXMLParser(const CProductPtr& spProduct)
    : CPindleParser(CXMLEltParse_DocProductSave::Create(spProduct)) {}

bool CProductSaveXMLParser::ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductSaveXMLParser objParser(spProduct);
  int nError = 0;
  if (BW_CALL_FAILED(content_files_internal::ParseDocumentAt(objParser, rStrFilename, nError, MaxDocumentBytes())))
    return false;
  return true;
}

bool CProductSaveXMLParser::ParseProductFileIn(const platform::HeldFolder& rFolder, const std::string& strRelPath,
                                               const CBWString& rStrFilename, const CProductPtr& spProduct,
                                               int& nError) {
  // Set before the first test, so a null product yields a defined code and not whatever the
  // caller's variable held.
  nError = EINVAL;
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductSaveXMLParser objParser(spProduct);
  return content_files_internal::ParseDocumentIn(objParser, rFolder, strRelPath, rStrFilename, nError,
                                                 MaxDocumentBytes());
}

bool CProductSaveXMLParser::ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct) {
  size_t nRefused = 0;
  return ParseSavesDirectory(rStrSavesDirectory, spProduct, nRefused);
}

// Returns false when the product is null or the folder cannot be listed; a document that cannot be
// used merely adds to rnRefused. With five save folders, one document unreadable and one belonging
// to another save, the result is true with a count of 2.
bool CProductSaveXMLParser::ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct,
                                                size_t& rnRefused) {
  rnRefused = 0;
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CBWString::StringList vecFiles;
  if (!content_files_internal::ListSubFolderDocuments(rStrSavesDirectory,
                                                      CContentFolderNames::STR_SAVE_PRODUCT_FILENAME, vecFiles))
    return false;
  for (const CBWString& strFilename : vecFiles) {
    // A new parser for each file, since its record of saves added and playables skipped must cover
    // this one document when IsSaveOfItsFolder reads it.
    CProductSaveXMLParser objParser(spProduct);
    int nError = 0;
    if (!content_files_internal::ParseDocumentAt(objParser, strFilename, nError, MaxDocumentBytes())) {
      BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
      ++rnRefused;
      continue;
    }
    const std::filesystem::path file(strFilename.GetUTF8());
    const std::string strFolderName = file.parent_path().filename().string();
    // A folder whose name does not parse as a save's makes no promise about its content, so the
    // comparison is left out and what was read stays in the product.
    if (!CContentFolderNames::ParseSaveFolderName(strFolderName).strHash.empty() &&
        !IsSaveOfItsFolder(objParser, strFolderName, file))
      ++rnRefused;
  }
  return true;
}

// Counterpart of ParseSavesDirectory that works inside an open product folder and judges what lies
// under each name, not just the documents found. False means a null product, a path that cannot be
// converted or a folder that cannot be listed; other trouble shows up in rnRefused.
bool CProductSaveXMLParser::ParseSavesFolderIn(const platform::HeldFolder& rProductFolder,
                                               const CBWString& rStrSavesDirectory, const CProductPtr& spProduct,
                                               size_t& rnRefused) {
  rnRefused = 0;
  if (BW_IS_NULL_ARG(spProduct)) return false;
  std::filesystem::path saves;
  // The path supplies the last component, by which the folder is opened, and the text of the
  // messages; the reading itself goes through the held folders.
  if (!fs_to_path(rStrSavesDirectory, saves)) return false;
  platform::HeldFolder objSaves;
  platform::FolderIdentity objIdentity;
  int nError = 0;
  if (!objSaves.OpenChild(rProductFolder, saves.filename().string(), objIdentity, nError)) {
    // No saves folder means no saves, which is a normal state for a product, so nothing is
    // counted.
    if (nError == ENOENT) return true;
    BW_LOG_ERROR(VELMORA, "Unable to read the saves in %s (%s)", rStrSavesDirectory.c_str(),
                 nError == ELOOP ? "a symbolic link, which is not followed" : std::strerror(nError));
    // Counts as one: without opening the folder, the number of saves in it cannot be known.
    ++rnRefused;
    return true;
  }
  std::vector<platform::FolderEntry> vecEntries;
  if (!objSaves.List(vecEntries, nError)) {
    BW_LOG_ERROR(VELMORA, "Couldn't list directory '%s': %s", rStrSavesDirectory.c_str(), std::strerror(nError));
    return false;
  }
  const std::string strDocument = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8();
  for (const platform::FolderEntry& rEntry : vecEntries) {
    const std::filesystem::path shown = saves / rEntry.strName / strDocument;
    // What is under a save's name is that save, whatever form it is in now: a folder moved
    // to another disk leaves a link, a document may be away for a while. Only a save whose
    // name is gone is gone; the others are saves that cannot be read.
    const bool bSaveName = !CContentFolderNames::ParseSaveFolderName(rEntry.strName).strHash.empty();
    // A file or link under a save's name counts as a refused save; under another name it is passed
    // over, a link with a note in the log and a plain file in silence.
    if (rEntry.eKind != platform::FolderEntry::Kind::kFolder) {
      if (rEntry.eKind == platform::FolderEntry::Kind::kLink)
        BW_LOG_INFO(VELMORA, "Not reading %s: a symbolic link, which is not followed, is no save's folder",
                    (saves / rEntry.strName).c_str());
      if (bSaveName) {
        BW_LOG_WARN(VELMORA, "The save at %s cannot be read: no folder is under its name",
                    (saves / rEntry.strName).c_str());
        ++rnRefused;
      }
      continue;
    }
    CProductSaveXMLParser objParser(spProduct);
    if (content_files_internal::ParseDocumentIn(objParser, objSaves, rEntry.strName + "/" + strDocument,
                                                fs_to_string(shown), nError, MaxDocumentBytes())) {
      if (bSaveName && !IsSaveOfItsFolder(objParser, rEntry.strName, shown)) ++rnRefused;
      continue;
    }
    if (nError == ENOENT) {
      // A folder without a document is refused just when its name is a save's. Other folders may
      // lie here without being counted.
      if (bSaveName) {
        BW_LOG_WARN(VELMORA, "The save at %s cannot be read: its folder holds no document",
                    (saves / rEntry.strName).c_str());
        ++rnRefused;
      }
      continue;
    }
    // An error other than a missing document counts, whatever the folder is called.
    BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
    ++rnRefused;
  }
  return true;
}

namespace {

// The saves folder of the product folder, opened there through no link, and the name of the
// save's folder in it (either form), a real folder; false when there is none.
bool HoldSaveFolderName(const platform::HeldFolder& rProductFolder, const CBWString& rStrSavesDirectory,
                        const CBWString& rStrPlayableHash, platform::HeldFolder& rSaves, std::string& rStrName) {
  std::filesystem::path saves;
  platform::FolderIdentity objIdentity;
  int nError = 0;
  // The hash is tested first, so that no name is looked up for a malformed one. On success rSaves
  // stays open for the caller, who can then read below it.
  if (!IsValidContentHash(rStrPlayableHash) || !fs_to_path(rStrSavesDirectory, saves) ||
      !rSaves.OpenChild(rProductFolder, saves.filename().string(), objIdentity, nError))
    return false;
  // Two spellings are tried in turn: the full hash, then the name that LayerName derives from it.
  // If both folders exist, the full hash wins.
  for (const std::string& strName :
       {rStrPlayableHash.GetUTF8(), CContentFolderNames::LayerName(rStrPlayableHash).GetUTF8()}) {
    platform::FolderEntry objEntry;
    if (rSaves.ReadEntry(strName, objEntry, nError) && objEntry.eKind == platform::FolderEntry::Kind::kFolder) {
      rStrName = strName;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CProductSaveXMLParser::FindSaveFolderIn(const platform::HeldFolder& rProductFolder,
                                             const CBWString& rStrSavesDirectory, const CBWString& rStrPlayableHash,
                                             CBWString& rStrFolder) {
  platform::HeldFolder objSaves;
  std::string strName;
  if (!HoldSaveFolderName(rProductFolder, rStrSavesDirectory, rStrPlayableHash, objSaves, strName)) return false;
  return fs_join(rStrSavesDirectory, CBWString(strName.data(), strName.size()), rStrFolder);
}

bool CProductSaveXMLParser::ParseSavePlayableIn(const platform::HeldFolder& rProductFolder,
                                                const CBWString& rStrSavesDirectory, const CBWString& rStrPlayableHash,
                                                const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  if (!IsFolderHash(rStrPlayableHash, "Playable hash")) return false;
  // Held from the search to the read, so both steps work on the same opened folder.
  platform::HeldFolder objSaves;
  std::string strName;
  if (!HoldSaveFolderName(rProductFolder, rStrSavesDirectory, rStrPlayableHash, objSaves, strName)) {
    BW_LOG_ERROR(VELMORA, "Couldn't find the folder of the save %s in %s", rStrPlayableHash.c_str(),
                 rStrSavesDirectory.c_str());
    return false;
  }
  const std::string strDocument = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8();
  const std::filesystem::path shown = std::filesystem::path(rStrSavesDirectory.GetUTF8()) / strName / strDocument;
  int nError = 0;
  if (!ParseProductFileIn(objSaves, strName + "/" + strDocument, fs_to_string(shown), spProduct, nError)) {
    BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
    return false;
  }
  // Folding comes last, so that the save just read is already in its release and moves along with
  // it.
  if (BW_CALL_FAILED(MergeSavesIntoLatestRelease(spProduct))) return false;
  return true;
}

// The form that works by path. Saves folder, save folder and document are tested one by one, so
// that the report names the step that failed; nothing is read into the product until all of them
// are found.
bool CProductSaveXMLParser::ParseSavePlayableDirectory(const CBWString& rStrSavesDirectory,
                                                       const CBWString& rStrPlayableHash,
                                                       const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  if (BW_CHECK_FAILED(!rStrSavesDirectory.empty())) return false;
  if (BW_CHECK_FAILED(!rStrPlayableHash.empty())) return false;
  if (!IsFolderHash(rStrPlayableHash, "Playable hash")) return false;
  if (!fs_is_directory(rStrSavesDirectory)) {
    BW_REPORT(ReportCheckFailed, "fs_is_directory(pathSavesDirectory)");
    BW_LOG_ERROR(VELMORA, "Couldn't find directory: %s", rStrSavesDirectory.c_str());
    return false;
  }
  CBWString strSaveDir;
  if (!CContentFolderNames::FindSaveFolder(rStrSavesDirectory, rStrPlayableHash, strSaveDir)) {
    BW_REPORT(ReportCheckFailed, "fs_is_directory(pathSavePlayable)");
    BW_LOG_ERROR(VELMORA, "Couldn't find directory: %s", strSaveDir.c_str());
    return false;
  }
  const CBWString strFilename = CContentFolderNames::SaveDocument(strSaveDir);
  if (BW_CHECK_FAILED(!strFilename.empty())) return false;
  if (!fs_is_regular_file(strFilename)) {
    BW_REPORT(ReportCheckFailed, "fs_is_regular_file(pathSaveProductXML)");
    return false;
  }
  if (!ParseProductFile(strFilename, spProduct)) {
    BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
    return false;
  }
  if (BW_CALL_FAILED(MergeSavesIntoLatestRelease(spProduct))) return false;
  return true;
}

// ---- Folding save-only releases ----

bool MergeReleases(const CReleasePtr& spFinalRelease, const CReleasePtr& spRelease) {
  // Layers go first, so a playable arrives in a release that was already offered them. The two
  // releases must differ, as adding to the list being walked could upset the loop;
  // MergeSavesIntoLatestRelease sees to that by passing over the newest.
  for (const CNamedLayerPtr& spLayer : spRelease->GetLayers()) {
    if (BW_IS_NULL(spLayer)) return false;
    BW_CALL_FAILED(spFinalRelease->AddLayer(spLayer));
  }
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    BW_CALL_FAILED(spFinalRelease->AddPlayable(spPlayable));
  }
  return true;
}

bool MergeSavesIntoLatestRelease(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  const CReleasePtr spNewestRelease = spProduct->GetNewestRelease();
  if (BW_IS_NULL(spNewestRelease)) return false;
  // A copy, because RemoveRelease changes the product's own list while the loop runs.
  const CProduct::ReleaseVec vecReleases = spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecReleases) {
    if (BW_IS_NULL(spRelease)) return false;
    if (spRelease == spNewestRelease) continue;
    // Releases with other playables stay as they are. Of 1.0 with saves alone, 1.1 with a map and
    // the newest 1.2, just 1.0 is a candidate for folding into 1.2.
    if (!spRelease->ContainsOnlySavePlayables()) continue;
    // A release kept for its saves holds the layers they were made with: folded, the saves
    // would lose them.
    if (spRelease->HoldsLayersBesidesItsSaves()) continue;
    BW_LOG_INFO(VELMORA, "Release %s contains only saves!", spRelease->GetVersion().ToString().c_str());
    // Moved first, removed second: when the merge fails, the release is still in the product.
    if (BW_CALL_FAILED(MergeReleases(spNewestRelease, spRelease))) return false;
    if (BW_CALL_FAILED(spProduct->RemoveRelease(spRelease))) return false;
  }
  return true;
}

// ---- Handlers: where the product save document differs from the product document ----

CXMLElementParserPtr CXMLEltParse_DocProductSave::Create(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_DocProductSave>(spProduct);
}

// First of a chain of creation steps: each level makes the save variant of the next one, from the
// document over product and release to the playable and its layer. A new level has to join this
// chain, or the product document's handler is used there.
CXMLElementParserPtr CXMLEltParse_DocProductSave::CreateTopElement() {
  return CXMLEltParse_product_save::Create(shared_from_this(), m_spProduct);
}

CXMLElementParserPtr CXMLEltParse_product_save::Create(const CXMLElementParserPtr& spParentParser,
                                                       const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save>(spParentParser, spProduct);
}

CXMLElementParserPtr CXMLEltParse_product_save::CreateRelease() {
  return CXMLEltParse_product_save_release::Create(shared_from_this(), m_spProduct);
}

CXMLElementParserPtr CXMLEltParse_product_save_release::Create(const CXMLElementParserPtr& spParentParser,
                                                               const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release>(spParentParser, spProduct);
}

bool CXMLEltParse_product_save_release::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strVersion;
  CBWString strUpdating;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_VERSION, &strVersion}, {STR_ATTR_UPDATING, &strUpdating}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_VERSION, strVersion)) return false;
  m_spRelease = m_spProduct->GetRelease(CVLVersion(strVersion));
  // An exact match returns with m_strStandInFor still empty, which later tells CheckStandIn that
  // there is nothing to verify.
  if (m_spRelease) return true;
  BW_LOG_WARN(VELMORA, "Couldn't find version '%s' in the product so forcing the latest release.", strVersion.c_str());
  // Remembers the version asked for. If the document says 1.2 and the product has 1.3 as its
  // newest release, m_strStandInFor is 1.2 and m_spRelease is 1.3. The playable handlers get this
  // text, since the layer names a save refers to may mean other content in 1.3.
  m_strStandInFor = strVersion;
  m_spRelease = m_spProduct->GetNewestRelease();
  if (BW_CREATE_FAILED(m_spRelease)) return false;
  return true;
}

bool CXMLEltParse_product_save_release::HandleEnd() {
  if (BW_IS_NULL(m_spRelease)) return false;
  // A copy: resolving a save link may read another save into this release.
  const PlayableVec vecPlayables = m_spRelease->GetPlayables();
  // Done at the end of the release, when its playables have been read, so a save can refer to one
  // that came later in the document. Failure to resolve one link does not end the parse.
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    if (BW_IS_NULL(spPlayable)) continue;
    BW_CALL_FAILED(spPlayable->ResolveSavedFromPlayable());
  }
  return true;
}

CXMLElementParserPtr CXMLEltParse_product_save_release::CreateLayer() {
  return CXMLEltParse_product_save_release_layer::Create(shared_from_this(), m_spRelease);
}

CXMLElementParserPtr CXMLEltParse_product_save_release::CreatePlayable() {
  return CXMLEltParse_product_save_release_playable::Create(shared_from_this(), m_spRelease, m_strStandInFor);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                                     const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_layer>(spParentParser, spRelease);
}

bool CXMLEltParse_product_save_release_layer::IsAllowedLayerDirectory(const CBWString& strDirectory) const {
  return IsSafeRelativeContentPath(strDirectory, nullptr, {.bAllowFolderItself = false});
}

bool CXMLEltParse_product_save_release_layer::GetHashLayerFolder(const CProductPtr& spProduct,
                                                                 CBWString& strFolder) const {
  // Layers named by a hash are placed under the product's saves folder here. BW_CHECK_FAILED is
  // true when its condition is false, so the negation returns true for a folder that is not empty.
  strFolder = CContentFolderNames::SavesFolder(spProduct->GetProductDirectory());
  return !BW_CHECK_FAILED(!strFolder.empty());
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                                        const CReleasePtr& spRelease,
                                                                        const CBWString& strStandInFor) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  auto spParser = std::make_shared<CXMLEltParse_product_save_release_playable>(spParentParser, spRelease);
  spParser->m_strStandInFor = strStandInFor;
  return spParser;
}

bool CXMLEltParse_product_save_release_playable::HandleEnd() {
  // Must run before the test below: it may set m_bSkipPlayable, which decides whether the playable
  // counts as skipped or as added.
  CheckStandIn();
  if (!CXMLEltParse_product_release_playable::HandleEnd()) return false;
  // The walk over the saves folder tells a document whose playable was skipped, or that is
  // another save's, from the save its folder holds.
  if (auto* pParser = dynamic_cast<CProductSaveXMLParser*>(GetParser())) {
    // Recorded once the base method has succeeded. A playable that is neither skipped nor a save
    // leaves no trace, so a document with nothing else is reported as holding no save.
    if (m_bSkipPlayable)
      pParser->NotePlayableSkipped();
    else if (IsSaveType(m_spPlayable->GetType()))
      pParser->NoteSaveAdded(m_spPlayable);
  }
  return true;
}

void CXMLEltParse_product_save_release_playable::CheckStandIn() {
  if (!m_strStandInFor.empty() && !m_bSkipPlayable && m_spPlayable && m_spPlayable->GetLayers().size() > 1) {
    CBWString strComputed;
    // Recomputing over the layers found now shows whether they still give the hash the document
    // states. A hash that cannot be computed counts as a mismatch.
    if (!m_spPlayable->ComputeHash(strComputed) || strComputed != m_spPlayable->GetHash()) {
      CBWString strKept;
      const CPlayable::LayerVec& vecLayers = m_spPlayable->GetLayers();
      // For the layers save, rules and maps the loop starts at rules and builds 'rules', 'maps':
      // the first name gets an opening quote, later ones a comma before it.
      for (size_t nLayer = 1; nLayer < vecLayers.size(); ++nLayer)
        if (vecLayers[nLayer]) strKept += (strKept.empty() ? "'" : ", '") + vecLayers[nLayer]->GetName() + "'";
      BW_LOG_ERROR(VELMORA,
                   "The save %s cannot be played: the layers it keeps (%s) are gone with its release %s, and "
                   "the release %s has other content under those names",
                   m_spPlayable->GetHash().c_str(), strKept.c_str(), m_strStandInFor.c_str(),
                   m_spRelease ? m_spRelease->GetVersion().ToString().c_str() : "");
      // Skipped, not failed: the parse goes on, and HandleEnd tells the parser about the skipped
      // playable.
      m_bSkipPlayable = true;
    }
  }
}

bool CXMLEltParse_product_save_release_playable::RequireOwnerOrVersion(const AttribMap& mapAttribs,
                                                                       const CBWString& strAttr,
                                                                       const CBWString& /*strValue*/) const {
  // Presence is what counts: an attribute with an empty value passes.
  if (mapAttribs.count(strAttr) != 0) return true;
  CContentDocReader::LogMissingAttribute(STR_ELT_NAME, strAttr);
  return false;
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable::CreateLayer() {
  // The flag is handed to one layer and cleared at once, so the first layer element gets it and
  // later ones are read as ordinary layers.
  const bool bSaveLayer = m_bSaveLayer;
  m_bSaveLayer = false;
  // m_bSkipPlayable goes in by reference, so a layer can mark the whole playable as skipped; this
  // handler must therefore outlive the layer's, and it is passed along as the parent.
  return CXMLEltParse_product_save_release_playable_layer::Create(shared_from_this(), m_spPlayable, m_bSkipPlayable,
                                                                  bSaveLayer);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_layer::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipPlayable, bool bSaveLayer) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_layer>(spParentParser, spPlayable, rbSkipPlayable,
                                                                            bSaveLayer);
}

CXMLEltParse_product_save_release_playable_layer::CXMLEltParse_product_save_release_playable_layer(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipPlayable, bool bSaveLayer)
    : CXMLEltParse_product_release_playable_layer(spParentParser, spPlayable, rbSkipPlayable),
      m_bSaveLayer(bSaveLayer) {}

// The save's own layer is its save folder, named after the save playable's hash in the
// saves folder (CContentFolderNames::SaveFolder: the folder there, whichever form it has).
bool CXMLEltParse_product_save_release_playable_layer::PrepareNamedLayer(const CNamedLayerPtr& spNamedLayer) {
  if (!m_bSaveLayer) return true;
  const CLayerPtr& spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  if (BW_CHECK_FAILED(!m_spPlayable->GetHash().empty())) return false;
  if (!IsFolderHash(m_spPlayable->GetHash(), "Save playable hash")) return false;
  std::filesystem::path pathLayerDir;
  if (!fs_to_path(spLayer->GetLayerDir(), pathLayerDir)) return false;
  // Replaces the last component: the parent of the layer's directory is taken as the saves folder,
  // and the folder for the hash is chosen there. A directory saves/abc thus becomes the save's own
  // folder within saves.
  const CBWString strNewLayerDir =
      CContentFolderNames::SaveFolder(fs_to_string(pathLayerDir.parent_path()), m_spPlayable->GetHash());
  if (!spLayer->SetLayerDir(strNewLayerDir)) {
    BW_REPORT(ReportCallFailed, "spLayer->SetLayerDir(pathNewLayerDir.directory_string())");
    return false;
  }
  return true;
}
