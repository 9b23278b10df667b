/*
 * Produces the XML document that describes a save and stores it in the folder of its save layer.
 * WriteSavesDirectory walks a product's releases and hands the saves to WriteSavePlayableFile,
 * which checks a save's origin and folder and then builds a writer for that one save.
 * WriteSavePlayable runs StartSaveDoc, WriteSave and EndSaveDoc in that order on the shared
 * m_objWriter, so the element methods belong between the first and the last. A failed step makes
 * the whole write return false.
 */
#include "core/content_files/save_playable_xml_writer.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/content_files/save_playable_xml_parser.h"
#include "core/model/content_path.h"
#include "core/model/playable_desc.h"
#include "core/model/playable_type.h"
#include "core/model/release.h"

namespace {

// A save holds its save layer and then the saved-from playable's layers; anything else is
// worth a warning, not a refusal.
void CheckSaveLayers(const CPlayable* pSavePlayable, const CPlayable* pSavedFromPlayable) {
  const CPlayable::LayerVec& vecSave = pSavePlayable->GetLayers();
  const CPlayable::LayerVec& vecOriginal = pSavedFromPlayable->GetLayers();
  // The size test comes first because it keeps index i + 1 below in range. With original layers A,
  // B the save must have three, S, A, B; an original without layers needs a save with exactly one.
  if (vecSave.size() != vecOriginal.size() + 1) {
    BW_LOG_WARN(VELMORA, "Save playable has %d layers and original playable has %d layers.",
                static_cast<int>(vecSave.size()), static_cast<int>(vecOriginal.size()));
    return;
  }
  // Order counts: for S, A, B against A, B, entry 1 is compared with A and entry 2 with B, while
  // S, B, A is a mismatch. Entry 0, the save layer, is not compared, and one warning ends the
  // check.
  for (size_t i = 0; i < vecOriginal.size(); ++i) {
    if (vecSave[i + 1] == vecOriginal[i]) continue;
    BW_LOG_WARN(VELMORA, "Save playable and original playable have mismatched layers.");
    return;
  }
}

}  // namespace

// A null playable is accepted here and refused later by StartSaveDoc, before any output is
// started.
CSavePlayableXMLWriter::CSavePlayableXMLWriter(CPlayable* pPlayable) : m_pPlayable(pPlayable), m_objWriter("\t") {}

bool CSavePlayableXMLWriter::WriteSavesDirectory(CProduct* pProduct, const CBWString& rStrDirectory) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  for (const CReleasePtr& spRelease : pProduct->GetReleases()) {
    // A null release or playable is skipped, so it doesn't keep the saves after it from being
    // written.
    if (BW_IS_NULL(spRelease)) continue;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (BW_IS_NULL(spPlayable)) continue;
      if (!IsSaveType(spPlayable->GetType())) continue;
      BW_CALL_FAILED(WriteSavePlayableFile(spPlayable.get(), rStrDirectory));
    }
  }
  return true;
}

bool CSavePlayableXMLWriter::WriteSavePlayableFile(CPlayable* pSavePlayable, const CBWString& rStrDirectory) {
  if (BW_IS_NULL_ARG(pSavePlayable)) return false;
  const CPlayablePtr& spSavedFromPlayable = pSavePlayable->GetSavedFromPlayable();
  if (BW_IS_NULL(spSavedFromPlayable)) return false;
  // A save that names itself as its origin would get a document pointing back at itself, so it is
  // refused before anything touches the disk.
  if (spSavedFromPlayable.get() == pSavePlayable) {
    BW_LOG_ERROR(VELMORA, "Save playable wasn't saved from another playable.");
    return false;
  }
  CheckSaveLayers(pSavePlayable, spSavedFromPlayable.get());
  const CLayerPtr spLayer = pSavePlayable->GetSaveLayer();
  if (BW_IS_NULL(spLayer)) return false;

  const CBWString& rStrLayerDir = spLayer->GetLayerDir();
  // Expressed relative to the saves folder so that the check below can tell inside from outside:
  // with /saves as the directory, a layer folder /saves/a/1 becomes a/1. An empty result means
  // that no relative path was found.
  const CBWString strRelativeDir = fs_get_relative_path(rStrLayerDir, rStrDirectory);
  if (strRelativeDir.empty()) {
    BW_LOG_ERROR(VELMORA, "Failed to look up relative layer directory for '%s' from saves directory '%s'",
                 rStrLayerDir.c_str(), rStrDirectory.c_str());
    return false;
  }
  // The reader looks only below the saves folder: a document elsewhere would be lost.
  if (!IsSafeRelativeContentPath(strRelativeDir, nullptr, {.bAllowFolderItself = false})) {
    BW_LOG_ERROR(VELMORA, "Save layer directory '%s' is not inside the saves directory '%s'", rStrLayerDir.c_str(),
                 rStrDirectory.c_str());
    return false;
  }
  CBWString strPlayableFile;
  if (BW_CALL_FAILED(fs_join(rStrLayerDir, CSavePlayableXMLParser::STR_SAVE_PLAYABLE_FILE_NAME, strPlayableFile)))
    return false;
  // Tested before the folder is created or a writer is built, so running the export again leaves
  // finished saves alone. WriteSavePlayable treats the same situation as an error, which is why
  // the test has to come before that call.
  if (fs_exists(strPlayableFile)) return true;
  // An existing folder is used as it is; creation is tried only when the path is not yet a folder.
  if (!fs_is_directory(rStrLayerDir) && !fs_create_directories(rStrLayerDir)) {
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathLayerDir)");
    BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed. (%s)", rStrLayerDir.c_str(), fs_last_error());
    return false;
  }
  // A fresh writer for each save means that no XML state or error carries over from the save
  // before.
  CSavePlayableXMLWriter objWriter(pSavePlayable);
  if (!objWriter.WriteSavePlayable(strPlayableFile)) {
    BW_REPORT(ReportCallFailed, "objWriter.WriteSavePlayable(pathPlayableFile.file_string())");
    return false;
  }
  BW_LOG_INFO(VELMORA, "Wrote save_playable.xml file to '%s'", strPlayableFile.c_str());
  // Returning true promises that the document exists, so the disk is asked once more even after a
  // successful write.
  if (BW_CHECK_FAILED(fs_exists(strPlayableFile))) return false;
  BW_LOG_INFO(VELMORA, "New file exists '%s'", strPlayableFile.c_str());
  return true;
}

bool CSavePlayableXMLWriter::WriteSavePlayable(const CBWString& rStrFilename) {
  if (fs_exists(rStrFilename)) {
    BW_LOG_ERROR(VELMORA, "File '%s' already exists.", rStrFilename.c_str());
    return false;
  }
  return content_files_internal::WriteNewDocument(rStrFilename, [&](CDataConsumer* pOutput) {
    // StartSaveDoc does its checks before it opens the document, so on failure there is nothing to
    // close and EndSaveDoc can be left out.
    if (BW_CALL_FAILED(StartSaveDoc(pOutput))) return false;
    bool bResult = true;
    // A failure here is only remembered: the save element is already open, and EndSaveDoc must
    // still close it and the document.
    if (BW_CALL_FAILED(WriteSave())) bResult = false;
    EndSaveDoc();
    // Comes after EndSaveDoc so that errors raised while closing count too, and runs even after a
    // failed WriteSave so that they reach the log.
    if (!m_objWriter.LogAndClearErrors(VELMORA, rStrFilename)) bResult = false;
    return bResult;
  });
}

bool CSavePlayableXMLWriter::StartSaveDoc(CDataConsumer* pOutputConsumer) {
  if (BW_IS_NULL_ARG(pOutputConsumer)) return false;
  if (BW_IS_NULL(m_pPlayable)) return false;
  const CReleasePtr spRelease = m_pPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  const CProductPtr spProduct = spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;

  // Nothing may be written above this point, since the caller doesn't close the document when this
  // method fails.
  m_objWriter.StartDocument(pOutputConsumer);
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_save::STR_ATTR_PRODUCT, spProduct->GetName());
  attrs.AddAttribute(CXMLEltParse_save::STR_ATTR_TYPE, ToString(m_pPlayable->GetType()));
  attrs.AddAttribute(CXMLEltParse_save::STR_ATTR_NAME, m_pPlayable->GetName());
  attrs.AddAttribute(CXMLEltParse_save::STR_ATTR_VERSION, m_pPlayable->GetVersion().ToString());
  // A creation time of zero means none is known; the attribute is then left out.
  if (m_pPlayable->GetCreateTime())
    attrs.AddAttribute(CXMLEltParse_save::STR_ATTR_CREATE_TIME, m_pPlayable->GetCreateTimeAsString());
  m_objWriter.StartElementWithAttrs(CXMLEltParse_save::STR_ELT_NAME, attrs);
  return true;
}

// Writes the children of the save element in a fixed order, origin first, and stops at the first
// one that fails. It needs the element opened by StartSaveDoc, which has also checked that
// m_pPlayable isn't null.
bool CSavePlayableXMLWriter::WriteSave() {
  if (BW_CALL_FAILED(WriteSavedFromPlayable(m_pPlayable->GetSavedFromPlayable().get()))) return false;
  if (BW_CALL_FAILED(WriteSaveParams(m_pPlayable))) return false;
  if (BW_CALL_FAILED(WriteSaveNames(m_pPlayable))) return false;
  if (BW_CALL_FAILED(WriteSaveDescriptions(m_pPlayable))) return false;
  return true;
}

// Identifies the origin by release, name and version, taken from its description, in an element
// without text. A save without an origin fails here, and with it the whole document.
bool CSavePlayableXMLWriter::WriteSavedFromPlayable(CPlayable* pPlayable) {
  if (BW_IS_NULL_ARG(pPlayable)) return false;
  CPlayableDesc objDesc;
  if (BW_CALL_FAILED(pPlayable->GetPlayableDesc(objDesc))) return false;
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_save_playable::STR_ATTR_RELEASE, objDesc.GetRelease().ToString());
  attrs.AddAttribute(CXMLEltParse_save_playable::STR_ATTR_NAME, objDesc.GetName());
  attrs.AddAttribute(CXMLEltParse_save_playable::STR_ATTR_VERSION, objDesc.GetVersion().ToString());
  m_objWriter.WriteElement(CXMLEltParse_save_playable::STR_ELT_NAME, attrs, CBWString::STR_EMPTY);
  return true;
}

bool CSavePlayableXMLWriter::WriteSaveParams(CPlayable* pPlayable) {
  if (BW_IS_NULL_ARG(pPlayable)) return false;
  const CPlayablePtr& spSavedFrom = pPlayable->GetSavedFromPlayable();
  // Parameters are stored only when they differ from the origin's, so a missing element means that
  // both are equal. If the origin has "-a" and the save "-b", "-b" is written; if the save's are
  // empty, an empty element is.
  if (!spSavedFrom || spSavedFrom->GetParameters() == pPlayable->GetParameters()) return true;
  m_objWriter.WriteElement(CXMLEltParse_save_params::STR_ELT_NAME, CXMLAttrList(), pPlayable->GetParameters());
  return true;
}

bool CSavePlayableXMLWriter::WriteSaveNames(CPlayable* pPlayable) {
  if (BW_IS_NULL_ARG(pPlayable)) return false;
  // Each locale gets an element of its own; a save without localized names writes nothing and
  // still succeeds.
  for (const auto& [strLocale, strName] : pPlayable->GetLocalizedNames()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_save_name::STR_ATTR_LOCALE, strLocale);
    m_objWriter.WriteElement(CXMLEltParse_save_name::STR_ELT_NAME, attrs, strName);
  }
  return true;
}

bool CSavePlayableXMLWriter::WriteSaveDescriptions(CPlayable* pPlayable) {
  if (BW_IS_NULL_ARG(pPlayable)) return false;
  for (const auto& [strLocale, strDescription] : pPlayable->GetLocalizedDescriptions()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_save_description::STR_ATTR_LOCALE, strLocale);
    m_objWriter.WriteElement(CXMLEltParse_save_description::STR_ELT_NAME, attrs, strDescription);
  }
  return true;
}

bool CSavePlayableXMLWriter::EndSaveDoc() {
  m_objWriter.EndElement();
  m_objWriter.EndDocument();
  return true;
}
