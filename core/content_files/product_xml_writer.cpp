#include "core/content_files/product_xml_writer.h"

#include <algorithm>
#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/buffered_file_consumer.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/content_files/product_save_xml_writer.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable_type.h"

namespace {

bool AreSavesInProductSubdirectory() {
  const int nSavesLocation = CProduct::ms_eSavesLocation.load();
  return nSavesLocation == CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY || nSavesLocation == 5;
}

// The layer folder as the document names it: relative to the product folder. A folder
// outside the product folder could not be read back (the reader refuses such paths).
bool GetRelativeLayerDir(const CLayerPtr& spLayer, const CBWString& strProductDir, CBWString& strRelativeDir) {
  const CBWString strRelative = fs_get_relative_path(spLayer->GetLayerDir(), strProductDir);
  // The layer is the product folder itself: an empty attribute would read back as missing.
  const CBWString strDocumentDir = strRelative.empty() ? CBWString(".") : strRelative;
  if (!IsSafeRelativeContentPath(strDocumentDir)) {
    BW_LOG_ERROR(VELMORA, "Layer directory '%s' is not inside the product directory '%s'",
                 spLayer->GetLayerDir().c_str(), strProductDir.c_str());
    return false;
  }
  strRelativeDir = strDocumentDir;
  return true;
}

}  // namespace

CProductXMLWriter::CProductXMLWriter(CProduct* pProduct)
    : m_pProduct(pProduct),
      m_objWriter("\t"),
      m_objElements(m_objWriter),
      m_bSavesHaveOwnDocuments(AreSavesInProductSubdirectory()) {
  // Only a product that read mods has any; asking for the folder would create it.
  if (m_pProduct != nullptr && m_pProduct->AreModsLoaded() &&
      !CProduct::GetUserModsDirectory(m_pProduct->GetName(), m_strModsDirectory))
    m_strModsDirectory.clear();
}

bool CProductXMLWriter::IsInModsDirectory(const CLayerPtr& spLayer) const {
  if (m_strModsDirectory.empty() || !spLayer || !spLayer->IsExplicitDir()) return false;
  return IsSafeRelativeContentPath(fs_get_relative_path(spLayer->GetLayerDir(), m_strModsDirectory), nullptr,
                                   {.bAllowFolderItself = false});
}

bool CProductXMLWriter::HasOwnDocument(const CPlayablePtr& spPlayable) const {
  if (m_bSavesHaveOwnDocuments && IsSaveType(spPlayable->GetType())) return m_setKeptSaves.count(spPlayable.get()) == 0;
  // A mod's first layer is its folder in the user's mods folder.
  const CPlayable::LayerVec& vecLayers = spPlayable->GetLayers();
  return !vecLayers.empty() && vecLayers.front() && IsInModsDirectory(vecLayers.front()->GetLayer());
}

bool CProductXMLWriter::IsInSavesFolder(const CLayerPtr& spLayer) const {
  if (!m_bSavesHaveOwnDocuments || !spLayer) return false;
  const CBWString strSaves = CContentFolderNames::SavesFolder(m_pProduct->GetProductDirectory());
  return !strSaves.empty() && IsSafeRelativeContentPath(fs_get_relative_path(spLayer->GetLayerDir(), strSaves), nullptr,
                                                        {.bAllowFolderItself = false});
}

bool CProductXMLWriter::IsLayerOfOwnDocument(const CReleasePtr& spRelease, const CLayerPtr& spLayer) const {
  // A layer in the saves folder is a save's, named by the save's document alone, also when
  // the save it belongs to could not be read (its document damaged half way): named here,
  // it would be looked for as a layer folder that is not there.
  if (IsInSavesFolder(spLayer)) return true;
  bool bOfOwnDocument = IsInModsDirectory(spLayer);
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (!spPlayable) continue;
    const CPlayable::LayerVec& vecLayers = spPlayable->GetLayers();
    for (size_t nLayer = 0; nLayer < vecLayers.size(); ++nLayer) {
      if (!vecLayers[nLayer] || vecLayers[nLayer]->GetLayer() != spLayer) continue;
      // A playable that this document holds needs the layer here.
      if (!HasOwnDocument(spPlayable)) return false;
      if (nLayer == 0) bOfOwnDocument = true;
    }
  }
  return bOfOwnDocument;
}

bool CProductXMLWriter::WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  CProductXMLWriter objWriter(pProduct);
  if (BW_CALL_FAILED(objWriter.WriteProductFile(rStrFilename))) return false;
  return true;
}

bool CProductXMLWriter::WriteProductFileIn(CProduct* pProduct, const platform::HeldFolder& rFolder,
                                           const CBWString& rStrName, const char* szTempPattern) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  if (BW_IS_NULL_ARG(szTempPattern)) return false;
  CProductXMLWriter objWriter(pProduct);
  // Saves move out first, also when the document below is then refused.
  if (BW_CALL_FAILED(objWriter.WriteSavesIn(rFolder))) return false;
  CReplacementFile objTemp(rFolder, rStrName);
  if (!objTemp.CreateTemp(szTempPattern)) {
    fs_set_last_error(objTemp.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Unable to create a temporary file for '%s' (%s)", rStrName.c_str(),
                 objTemp.GetErrorText().c_str());
    return false;
  }
  if (BW_CALL_FAILED(objWriter.WriteDocumentInto(objTemp.GetDescriptor(), objTemp.GetTempPath()))) return false;
  // One rename replaces the old document: there is never a moment without one.
  if (!objTemp.CommitReplacing()) {
    fs_set_last_error(objTemp.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Unable to put '%s' in place (%s)", rStrName.c_str(), objTemp.GetErrorText().c_str());
    return false;
  }
  return true;
}

bool CProductXMLWriter::WriteProductFile(const CBWString& rStrFilename) {
  if (BW_IS_NULL(m_pProduct)) return false;
  // Saves move out first, also when the file below is then refused.
  if (BW_CALL_FAILED(WriteSaves())) return false;

  const FsCreateResult eCreated = fs_create_new_file(rStrFilename);
  if (eCreated == FsCreateResult::EXISTS) {
    BW_LOG_ERROR(VELMORA, "File '%s' already exists.", rStrFilename.c_str());
    return false;
  }
  if (BW_CHECK_FAILED(eCreated == FsCreateResult::CREATED)) return false;

  // The file is ours now. The document goes into it a bounded piece at a time, so that it
  // takes the room of its bytes alone (an update on a nearly full disk needs no more) and is
  // never held whole in memory.
  CBufferedFileConsumer output(rStrFilename);
  return WriteDocument(output, rStrFilename);
}

bool CProductXMLWriter::WriteDocumentInto(int fd, const CBWString& rStrNameForLog) {
  if (BW_CHECK_FAILED(fd >= 0)) return false;
  CBufferedFileConsumer output(fd, rStrNameForLog);
  return WriteDocument(output, rStrNameForLog);
}

bool CProductXMLWriter::WriteDocument(CBufferedFileConsumer& rStream, const CBWString& rStrName) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (BW_CALL_FAILED(StartProductDoc(&rStream))) return false;
  bool bResult = true;
  if (BW_CALL_FAILED(WriteReleases())) {
    m_objWriter.EndElement();
    m_objWriter.EndDocument();
    bResult = false;
  } else {
    EndProductDoc();
  }
  if (!m_objWriter.LogAndClearErrors(VELMORA, rStrName)) bResult = false;
  if (bResult && BW_CALL_FAILED(rStream.Close())) bResult = false;
  return bResult;
}

bool CProductXMLWriter::StartProductDoc(CDataConsumer* pOutputConsumer) {
  return m_objElements.StartProductDoc(pOutputConsumer, m_pProduct->GetName());
}

bool CProductXMLWriter::EndProductDoc() { return m_objElements.EndProductDoc(); }

bool CProductXMLWriter::WriteReleases() {
  const CProduct::ReleaseVec& vecReleases = m_pProduct->GetReleases();
  // A release holding saves with documents of their own and nothing else, not even a layer
  // for them, says nothing here: it is left out, unless no release would be written at all
  // (then the saves' documents would find none to be read into).
  const bool bAnyWritten = std::any_of(vecReleases.begin(), vecReleases.end(),
                                       [this](const CReleasePtr& sp) { return sp && !HoldsOnlySavesOfTheirOwn(sp); });
  for (const CReleasePtr& spRelease : vecReleases) {
    if (spRelease && bAnyWritten && HoldsOnlySavesOfTheirOwn(spRelease)) continue;
    if (BW_CALL_FAILED(WriteRelease(spRelease))) return false;
  }
  return true;
}

bool CProductXMLWriter::HoldsOnlySavesOfTheirOwn(const CReleasePtr& spRelease) const {
  // A release that holds nothing at all is written, as it always was: stored documents may
  // hold one.
  if (!m_bSavesHaveOwnDocuments || spRelease->GetPlayables().empty() || spRelease->HasPlayableOfItsOwn() ||
      spRelease->HoldsLayersBesidesItsSaves())
    return false;
  // A save that stays here (it could not move out) is the release's to say.
  return std::none_of(spRelease->GetPlayables().begin(), spRelease->GetPlayables().end(),
                      [this](const CPlayablePtr& sp) { return sp && !HasOwnDocument(sp); });
}

bool CProductXMLWriter::WriteRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  m_objElements.StartRelease(spRelease);
  if (BW_CALL_FAILED(WriteExtensionPath(spRelease))) return false;
  if (BW_CALL_FAILED(WriteReleaseLayers(spRelease))) return false;
  if (BW_CALL_FAILED(WritePlayables(spRelease))) return false;
  if (BW_CALL_FAILED(WriteLocales(spRelease))) return false;
  m_objWriter.EndElement();
  return true;
}

bool CProductXMLWriter::WriteExtensionPath(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  m_objWriter.WriteElement(CXMLEltParse_product_release_extensionpath::STR_ELT_NAME, CXMLAttrList(),
                           spRelease->GetExtension());
  return true;
}

bool CProductXMLWriter::WriteReleaseLayers(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CLayerPtr& spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) return false;
    if (IsLayerOfOwnDocument(spRelease, spLayer)) continue;
    CBWString strRelativeDir;
    if (spLayer->IsExplicitDir() && !GetRelativeLayerDir(spLayer, m_pProduct->GetProductDirectory(), strRelativeDir))
      return false;
    m_objElements.WriteReleaseLayer(spNamedLayer, spLayer, strRelativeDir);
  }
  return true;
}

bool CProductXMLWriter::WritePlayables(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    if (HasOwnDocument(spPlayable)) continue;
    if (BW_CALL_FAILED(WritePlayable(spPlayable))) return false;
  }
  return true;
}

bool CProductXMLWriter::WriteLocales(const CReleasePtr& spRelease) { return m_objElements.WriteLocales(spRelease); }

bool CProductXMLWriter::WritePlayable(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayable(spPlayable);
}

bool CProductXMLWriter::WritePlayableClientPlayable(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableClientPlayable(spPlayable);
}

bool CProductXMLWriter::WritePlayableParameters(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableParameters(spPlayable);
}

bool CProductXMLWriter::WritePlayableLayers(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableLayers(spPlayable);
}

bool CProductXMLWriter::WritePlayableNames(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableNames(spPlayable);
}

bool CProductXMLWriter::WritePlayableDescriptions(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableDescriptions(spPlayable);
}

bool CProductXMLWriter::IsInItsOwnFolder(const CPlayablePtr& spSave) const {
  const CLayerPtr spLayer = spSave ? spSave->GetSaveLayer() : nullptr;
  if (!spLayer || !IsInSavesFolder(spLayer)) return false;
  const CBWString strSaves = CContentFolderNames::SavesFolder(m_pProduct->GetProductDirectory());
  const std::string strName = fs_get_relative_path(spLayer->GetLayerDir(), strSaves).GetUTF8();
  const CBWString& rStrHash = spSave->GetHash();
  return strName.find('/') == std::string::npos &&
         CContentFolderNames::ParseSaveFolderName(strName).Holds(std::string_view(rStrHash.data(), rStrHash.size()));
}

void CProductXMLWriter::KeepInDocument(const CPlayablePtr& spSave) {
  BW_LOG_WARN(VELMORA, "The save '%s' (%s) stays in the product document of %s: it could not move to its own folder",
              spSave->GetName().c_str(), spSave->GetHash().c_str(), m_pProduct->GetName().c_str());
  m_setKeptSaves.insert(spSave.get());
}

bool CProductXMLWriter::WriteSavesIn(const platform::HeldFolder& rProductFolder) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (!m_bSavesHaveOwnDocuments) return true;
  for (const CReleasePtr& spRelease : m_pProduct->GetReleases()) {
    if (BW_IS_NULL(spRelease)) return false;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (BW_IS_NULL(spPlayable)) return false;
      // A save recorded in its own folder is that folder's: nothing there is looked at.
      if (!IsSaveType(spPlayable->GetType()) || IsInItsOwnFolder(spPlayable)) continue;
      if (!CProductSaveXMLWriter::MoveSaveToOwnFolderIn(m_pProduct, spPlayable, rProductFolder))
        KeepInDocument(spPlayable);
    }
  }
  return true;
}

// The path form of WriteSavesIn, for a product folder named by its path alone.
bool CProductXMLWriter::WriteSaves() {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (!m_bSavesHaveOwnDocuments) return true;

  const CBWString strSavesDir = CContentFolderNames::SavesFolder(m_pProduct->GetProductDirectory());
  if (BW_CHECK_FAILED(!strSavesDir.empty())) return false;
  for (const CReleasePtr& spRelease : m_pProduct->GetReleases()) {
    if (BW_IS_NULL(spRelease)) return false;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (BW_IS_NULL(spPlayable)) return false;
      if (!IsSaveType(spPlayable->GetType()) || IsInItsOwnFolder(spPlayable)) continue;
      const CBWString strSaveLayerDir = IsValidContentHash(spPlayable->GetHash())
                                            ? CContentFolderNames::SaveFolder(strSavesDir, spPlayable->GetHash())
                                            : CBWString();
      if (strSaveLayerDir.empty()) {
        BW_LOG_ERROR(VELMORA, "Save playable hash '%s' can't name a save folder", spPlayable->GetHash().c_str());
        KeepInDocument(spPlayable);
        continue;
      }
      // Moved out before (by a write that ended before this document was replaced).
      const CBWString strSaveFile = CContentFolderNames::SaveDocument(strSaveLayerDir);
      if (!strSaveFile.empty() && fs_exists(strSaveFile)) {
        BW_LOG_INFO(VELMORA, "Skipping existing save: %s", strSaveFile.c_str());
        continue;
      }
      if (!CProductSaveXMLWriter::MoveSaveToOwnFolder(m_pProduct, spPlayable, strSaveLayerDir))
        KeepInDocument(spPlayable);
    }
  }
  return true;
}
