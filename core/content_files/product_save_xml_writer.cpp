#include "core/content_files/product_save_xml_writer.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/buffered_file_consumer.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"

CProductSaveXMLWriter::CProductSaveXMLWriter(CProduct* pProduct)
    : m_pProduct(pProduct), m_objWriter("\t"), m_objElements(m_objWriter) {}

bool CProductSaveXMLWriter::WriteProductFile(CProduct* pProduct, const CBWString& rStrFilename) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  CProductSaveXMLWriter objWriter(pProduct);
  if (BW_CALL_FAILED(objWriter.WriteProductFile(rStrFilename))) return false;
  return true;
}

bool CProductSaveXMLWriter::WriteProductFile(const CProductPtr& spProduct, const CBWString& rStrFilename) {
  CProduct* pProduct = spProduct.get();
  if (BW_IS_NULL_ARG(pProduct)) return false;
  CProductSaveXMLWriter objWriter(pProduct);
  if (BW_CALL_FAILED(objWriter.WriteProductFile(rStrFilename))) return false;
  return true;
}

bool CProductSaveXMLWriter::WriteProductFile(CProduct* pProduct, int fd, const CBWString& rStrNameForLog) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  CProductSaveXMLWriter objWriter(pProduct);
  if (BW_CALL_FAILED(objWriter.WriteProductFile(fd, rStrNameForLog))) return false;
  return true;
}

bool CProductSaveXMLWriter::WriteProductFile(const CProductPtr& spProduct, int fd, const CBWString& rStrNameForLog) {
  return WriteProductFile(spProduct.get(), fd, rStrNameForLog);
}

bool CProductSaveXMLWriter::WriteProductFileIn(CProduct* pProduct, const platform::HeldFolder& rFolder,
                                               const CBWString& rStrName) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  CProductSaveXMLWriter objWriter(pProduct);
  return content_files_internal::WriteNewDocumentIn(
      rFolder, rStrName, [&](CDataConsumer* pOutput) { return objWriter.WriteDocument(pOutput, rStrName); });
}

bool CProductSaveXMLWriter::WriteProductFileIn(const CProductPtr& spProduct, const platform::HeldFolder& rFolder,
                                               const CBWString& rStrName) {
  return WriteProductFileIn(spProduct.get(), rFolder, rStrName);
}

namespace {

// The product of one save: the save's release (version and extension path), the save
// playable itself (shared, it stays in its own release too) and its save layer.
CProductPtr MakeOneSaveProduct(CProduct* pProduct, const CPlayablePtr& spPlayable) {
  const CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return nullptr;
  const CProductPtr spNewProduct = CProduct::Create();
  if (BW_CREATE_FAILED(spNewProduct)) return nullptr;
  if (!spNewProduct->SetName(pProduct->GetName())) {
    BW_REPORT(ReportCallFailed, "spNewProduct->SetName(m_pProduct->GetName())");
    return nullptr;
  }
  const CReleasePtr spNewRelease =
      CRelease::Create(spNewProduct, spRelease->GetVersion(), spRelease->GetExtension(), false);
  if (BW_CREATE_FAILED(spNewRelease)) return nullptr;
  if (BW_CALL_FAILED(spNewProduct->AddRelease(spNewRelease))) return nullptr;
  if (BW_CALL_FAILED(spNewRelease->AddPlayable(spPlayable))) return nullptr;
  const CNamedLayerPtr spNamedLayer = spPlayable->GetNamedSaveLayer();
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  if (BW_IS_NULL(spNamedLayer->GetLayer())) return nullptr;
  if (BW_CALL_FAILED(spNewRelease->AddLayer(spNamedLayer))) return nullptr;
  return spNewProduct;
}

// The save layer's folder moves only when it is the save's alone: moving a folder that
// another playable plays would take that playable's content away.
bool IsLayerOnlyInSave(CProduct* pProduct, const CPlayablePtr& spPlayable, const CLayerPtr& spLayer) {
  for (const CReleasePtr& spRelease : pProduct->GetReleases()) {
    if (!spRelease) continue;
    for (const CPlayablePtr& spOther : spRelease->GetPlayables()) {
      if (!spOther || spOther == spPlayable) continue;
      for (const CNamedLayerPtr& spNamedLayer : spOther->GetLayers()) {
        if (!spNamedLayer || spNamedLayer->GetLayer() != spLayer) continue;
        BW_LOG_ERROR(VELMORA, "Save layer '%s' is also used by playable '%s'; the save is not moved",
                     spLayer->GetLayerDir().c_str(), spOther->GetName().c_str());
        return false;
      }
    }
  }
  return true;
}

// Makes room for the rename: a missing save folder gets its parent, an empty one (left by
// an earlier attempt) is removed. A folder with files is never removed.
bool PrepareSaveFolder(const CBWString& rStrSaveLayerDir) {
  if (!fs_exists(rStrSaveLayerDir)) {
    std::filesystem::path pathSaveLayerDir;
    if (!fs_to_path(rStrSaveLayerDir, pathSaveLayerDir)) return false;
    const std::filesystem::path pathParent = pathSaveLayerDir.parent_path();
    if (!fs_is_directory(pathParent) && !fs_create_directories(pathParent)) {
      BW_REPORT(ReportCallFailed, "fs_create_directories(pathSaveLayerDir)");
      return false;
    }
    return true;
  }
  if (fs_is_directory(rStrSaveLayerDir) && fs_is_empty(rStrSaveLayerDir) && fs_remove(rStrSaveLayerDir)) return true;
  BW_LOG_ERROR(VELMORA, "Save layer directory '%s' is in the way and not empty; the save is not moved",
               rStrSaveLayerDir.c_str());
  return false;
}

}  // namespace

bool CProductSaveXMLWriter::MoveSaveToOwnFolder(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                                const CBWString& rStrSaveLayerDir) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const CProductPtr spNewProduct = MakeOneSaveProduct(pProduct, spPlayable);
  if (!spNewProduct) return false;
  const CLayerPtr spLayer = spPlayable->GetSaveLayer();
  if (BW_IS_NULL(spLayer)) return false;

  const CBWString strOldSaveLayerDir = spLayer->GetLayerDir();
  const bool bMove = strOldSaveLayerDir != rStrSaveLayerDir;
  if (bMove) {
    if (!IsLayerOnlyInSave(pProduct, spPlayable, spLayer)) return false;
    if (!fs_is_directory(strOldSaveLayerDir)) {
      BW_LOG_ERROR(VELMORA, "Save layer directory '%s' doesn't exist; the save is not moved",
                   strOldSaveLayerDir.c_str());
      return false;
    }
    if (!PrepareSaveFolder(rStrSaveLayerDir)) return false;
    BW_LOG_INFO(VELMORA, "Renaming '%s' to '%s'", strOldSaveLayerDir.c_str(), rStrSaveLayerDir.c_str());
    if (!fs_rename(strOldSaveLayerDir, rStrSaveLayerDir)) {
      BW_REPORT(ReportCallFailed, "fs_rename(pathOldSaveLayerDir, pathSaveLayerDir)");
      return false;
    }
    spLayer->SetLayerDir(rStrSaveLayerDir);
  }
  const CBWString strSaveFile = CContentFolderNames::SaveDocument(rStrSaveLayerDir);
  bool bWritten = !strSaveFile.empty() && WriteProductFile(spNewProduct, strSaveFile);
  if (bWritten) return true;
  BW_REPORT(ReportCallFailed, "CProductSaveXMLWriter::WriteProductFile(spNewProduct, pathSaveFile.file_string())");
  // Without its document the save folder would be found by nobody: put the save back.
  if (bMove && fs_rename(rStrSaveLayerDir, strOldSaveLayerDir)) {
    spLayer->SetLayerDir(strOldSaveLayerDir);
  } else if (bMove) {
    BW_LOG_ERROR(VELMORA, "Couldn't rename '%s' back to '%s'", rStrSaveLayerDir.c_str(), strOldSaveLayerDir.c_str());
  }
  return false;
}

bool CProductSaveXMLWriter::WriteProductFile(const CBWString& rStrFilename) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (fs_exists(rStrFilename)) {
    BW_LOG_ERROR(VELMORA, "File '%s' already exists.", rStrFilename.c_str());
    return false;
  }
  return content_files_internal::WriteNewDocument(
      rStrFilename, [&](CDataConsumer* pOutput) { return WriteDocument(pOutput, rStrFilename); });
}

bool CProductSaveXMLWriter::WriteProductFile(int fd, const CBWString& rStrNameForLog) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (BW_CHECK_FAILED(fd >= 0)) return false;
  CBufferedFileConsumer output(fd, rStrNameForLog);
  bool bResult = WriteDocument(&output, rStrNameForLog);
  if (BW_CALL_FAILED(output.Close())) bResult = false;
  return bResult;
}

bool CProductSaveXMLWriter::WriteDocument(CDataConsumer* pOutput, const CBWString& rStrName) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (BW_CALL_FAILED(StartProductDoc(pOutput))) return false;
  bool bResult = true;
  if (BW_CALL_FAILED(WriteReleases())) {
    m_objWriter.EndElement();
    m_objWriter.EndDocument();
    bResult = false;
  } else {
    EndProductDoc();
  }
  if (!m_objWriter.LogAndClearErrors(VELMORA, rStrName)) bResult = false;
  return bResult;
}

bool CProductSaveXMLWriter::StartProductDoc(CDataConsumer* pOutputConsumer) {
  return m_objElements.StartProductDoc(pOutputConsumer, m_pProduct->GetName());
}

bool CProductSaveXMLWriter::EndProductDoc() { return m_objElements.EndProductDoc(); }

bool CProductSaveXMLWriter::WriteReleases() {
  for (const CReleasePtr& spRelease : m_pProduct->GetReleases()) {
    if (BW_CALL_FAILED(WriteRelease(spRelease))) return false;
  }
  return true;
}

bool CProductSaveXMLWriter::WriteRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  m_objElements.StartRelease(spRelease);
  if (BW_CALL_FAILED(WriteReleaseLayers(spRelease))) return false;
  if (BW_CALL_FAILED(WritePlayables(spRelease))) return false;
  if (BW_CALL_FAILED(WriteLocales(spRelease))) return false;
  m_objWriter.EndElement();
  return true;
}

bool CProductSaveXMLWriter::WriteReleaseLayers(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    const CLayerPtr spSaveLayer = spPlayable->GetSaveLayer();
    if (BW_IS_NULL(spSaveLayer)) return false;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (BW_IS_NULL(spNamedLayer)) return false;
      if (spNamedLayer->GetLayer() != spSaveLayer) continue;
      if (BW_CALL_FAILED(WriteReleaseLayer(spNamedLayer))) return false;
    }
  }
  return true;
}

bool CProductSaveXMLWriter::WriteReleaseLayer(const CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  const CLayerPtr& spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  // Never a directory: a reader places a layer given by hash in the saves folder.
  m_objElements.WriteReleaseLayer(spNamedLayer, spLayer, CBWString());
  return true;
}

bool CProductSaveXMLWriter::WritePlayables(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    if (BW_CALL_FAILED(WritePlayable(spPlayable))) return false;
  }
  return true;
}

bool CProductSaveXMLWriter::WriteLocales(const CReleasePtr& spRelease) { return m_objElements.WriteLocales(spRelease); }

bool CProductSaveXMLWriter::WritePlayable(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayable(spPlayable);
}

bool CProductSaveXMLWriter::WritePlayableClientPlayable(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableClientPlayable(spPlayable);
}

bool CProductSaveXMLWriter::WritePlayableParameters(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableParameters(spPlayable);
}

bool CProductSaveXMLWriter::WritePlayableLayers(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableLayers(spPlayable);
}

bool CProductSaveXMLWriter::WritePlayableNames(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableNames(spPlayable);
}

bool CProductSaveXMLWriter::WritePlayableDescriptions(const CPlayablePtr& spPlayable) {
  return m_objElements.WritePlayableDescriptions(spPlayable);
}
