/*
 * Writes the XML document of a save and moves the save's layer folder to a folder of its own under
 * the saves folder. Both moves build a temporary product holding one save, rename the folder and
 * then write the document into it; if the document fails after a rename, the rename is undone. The
 * static writing functions make a writer for one document and pass WriteDocument as a callback to
 * the helpers that create the file. WriteDocument has ComposeDocument send the elements to the
 * output, then checks the size against the reader's limit.
 */
#include "core/content_files/product_save_xml_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/data_consumer_with_simple_buffer.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "platform/folder_writer.h"
#include "platform/held_folder.h"

// m_objElements is built on m_objWriter, so calls on either land in the same document.
// WriteRelease relies on this: it opens the release element through one and closes it through the
// other.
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

// Unlike the path form, this makes no existence check of its own and leaves creating the file to
// WriteNewDocumentIn. rStrName is both the file's name in rFolder and the name used in log
// messages. The lambda captures the local writer by reference, so it must run before this call
// returns.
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

// Same document, written into the tree's root folder, with the tree itself handed on to the helper
// as well.
bool CProductSaveXMLWriter::WriteProductFileIn(const CProductPtr& spProduct, platform::WrittenTree& rTree,
                                               const CBWString& rStrName) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductSaveXMLWriter objWriter(spProduct.get());
  return content_files_internal::WriteNewDocumentIn(
      rTree.Root(), rStrName, [&](CDataConsumer* pOutput) { return objWriter.WriteDocument(pOutput, rStrName); },
      &rTree);
}

namespace {

// The product of one save: the save's release (version and extension path), the save
// playable itself (shared, it stays in its own release too) and its save layer.
CProductPtr MakeOneSaveProduct(CProduct* pProduct, const CPlayablePtr& spPlayable) {
  // Taken from the playable before it is added to the new release: version and extension must be
  // those of the release it came from, because a reader chooses the release to lay the save over
  // by that version.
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
  // Only the save layer goes into the new release. Other layers the playable uses get no release
  // entry in the document; a reader finds them by name in the release already loaded. Without the
  // save layer WriteReleaseLayers would fail, so a save lacking it is refused here, before
  // anything on disk changes.
  const CNamedLayerPtr spNamedLayer = spPlayable->GetNamedSaveLayer();
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  if (BW_IS_NULL(spNamedLayer->GetLayer())) return nullptr;
  if (BW_CALL_FAILED(spNewRelease->AddLayer(spNamedLayer))) return nullptr;
  return spNewProduct;
}

// The save layer's folder moves only when it is the save's alone: moving a folder that
// another playable plays would take that playable's content away.
bool IsLayerOnlyInSave(CProduct* pProduct, const CPlayablePtr& spPlayable, const CLayerPtr& spLayer) {
  // Compares layer objects by pointer over every release, not by hash or folder. For example, if
  // save S and playable P both hold layer L, the check for S meets L under P and returns false.
  // The save itself is skipped, also where it stands in several releases.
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
  // The save folder itself is not created, only its parent: the rename that follows brings the
  // folder and needs its name free.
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
  // The order of the tests matters: a plain file fails the first, a folder with content the
  // second, and only an empty folder reaches the removal. If the removal fails, the name is still
  // taken and the move is refused.
  if (fs_is_directory(rStrSaveLayerDir) && fs_is_empty(rStrSaveLayerDir) && fs_remove(rStrSaveLayerDir)) return true;
  BW_LOG_ERROR(VELMORA, "Save layer directory '%s' is in the way and not empty; the save is not moved",
               rStrSaveLayerDir.c_str());
  return false;
}

}  // namespace

// Path-based move. The model and the disk change together: the layer's directory is set after a
// successful rename and set back after a successful undo, so it names the place where the content
// lies. When the layer is already in rStrSaveLayerDir, just the document is written.
bool CProductSaveXMLWriter::MoveSaveToOwnFolder(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                                const CBWString& rStrSaveLayerDir) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  // Built first so that a save without release or save layer fails while its folder is still
  // untouched.
  const CProductPtr spNewProduct = MakeOneSaveProduct(pProduct, spPlayable);
  if (!spNewProduct) return false;
  const CLayerPtr spLayer = spPlayable->GetSaveLayer();
  if (BW_IS_NULL(spLayer)) return false;

  const CBWString strOldSaveLayerDir = spLayer->GetLayerDir();
  // A plain text comparison: another spelling of the same folder counts as a move here, whereas
  // MoveSaveToOwnFolderIn normalizes both sides.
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
  // WriteProductFile refuses a file that already exists, so a save folder that already has its
  // document makes this call fail instead of being overwritten.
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

namespace {

// The saves folder directly in the product folder, opened there through no link, or made
// there with bMake. False with nError (ENOENT: not there, and not made).
bool HoldSavesFolder(const platform::HeldFolder& rProductFolder, bool bMake, platform::HeldFolder& rOut, int& nError) {
  // With bMake false a missing folder is reported as ENOENT and nothing is created, which lets the
  // caller look first and decide later. The identity and the made flag are required by the calls
  // but not passed on.
  const std::string strName = CContentFolderNames::STR_SAVE_LAYER_DIR.GetUTF8();
  platform::FolderIdentity objIdentity;
  bool bMade = false;
  return bMake ? rOut.OpenOrMakeChild(rProductFolder, strName, objIdentity, bMade, nError)
               : rOut.OpenChild(rProductFolder, strName, objIdentity, nError);
}

// The name of the save's folder in the saves folder: the whole hash where a folder has it
// (an older form), else the form saves are made in (CContentFolderNames::SaveFolder).
std::string SaveFolderNameIn(const platform::HeldFolder& rSaves, const CBWString& rStrHash) {
  // A file or link bearing the whole hash does not count, only a folder; in that case, or when
  // nothing is there, the name is the one LayerName gives.
  platform::FolderEntry objEntry;
  int nError = 0;
  if (rSaves.ReadEntry(rStrHash.GetUTF8(), objEntry, nError) && objEntry.eKind == platform::FolderEntry::Kind::kFolder)
    return rStrHash.GetUTF8();
  return CContentFolderNames::LayerName(rStrHash).GetUTF8();
}

// The folder strRelative names below the product folder, its parent held in rParent and its
// own name in rStrName, each element opened from the one before through no link.
bool HoldParentBelow(const platform::HeldFolder& rProductFolder, const CBWString& strRelative,
                     platform::HeldFolder& rParent, std::string& rStrName, int& nError) {
  // EXDEV stands for a path that does not normalize to something below the product folder;
  // MoveSaveToOwnFolderIn turns it into its own message. Disallowing the folder itself also rules
  // out moving the whole product folder as if it were a layer.
  CBWString strNormal;
  if (!NormalizeRelativeContentPath(strRelative, strNormal, nullptr, {.bAllowFolderItself = false})) {
    nError = EXDEV;
    return false;
  }
  const std::string strPath = strNormal.GetUTF8();
  // "a/b/c" gives parent "a/b" and name "c". A path without a slash, such as "c", gives an empty
  // parent path, meaning the product folder itself, and name "c".
  const size_t nSlash = strPath.rfind('/');
  rStrName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
  return rParent.OpenBelow(rProductFolder, nSlash == std::string::npos ? std::string() : strPath.substr(0, nSlash),
                           nError);
}

// Makes room for the rename in the saves folder: nothing there, or an empty folder (left by
// an earlier attempt), which goes. A folder with files is never removed.
bool ClearSaveFolderName(const platform::HeldFolder& rSaves, const std::string& strName, const CBWString& strPath) {
  // Only ENOENT means the name is free. Any other read error leaves nError nonzero, fails the test
  // below and refuses the move, as does an entry that is not a folder. The identity obtained on
  // opening goes to the removal, tying it to the folder that was opened.
  platform::FolderEntry objEntry;
  int nError = 0;
  if (!rSaves.ReadEntry(strName, objEntry, nError) && nError == ENOENT) return true;
  platform::HeldFolder objInTheWay;
  platform::FolderIdentity objIdentity;
  if (nError == 0 && objEntry.eKind == platform::FolderEntry::Kind::kFolder &&
      objInTheWay.OpenChild(rSaves, strName, objIdentity, nError) &&
      rSaves.RemoveFolderIfEmpty(strName, objIdentity, nError))
    return true;
  BW_LOG_ERROR(VELMORA, "Save layer directory '%s' is in the way and not empty; the save is not moved",
               strPath.c_str());
  return false;
}

}  // namespace

// Descriptor-based move: folders are opened and renamed relative to held parents, and the path
// strings serve the comparison, the log and the model. A save that already has its document counts
// as done. Otherwise the old folder is opened, the target name cleared, the folder renamed,
// reopened under its new name and given its document.
bool CProductSaveXMLWriter::MoveSaveToOwnFolderIn(CProduct* pProduct, const CPlayablePtr& spPlayable,
                                                  const platform::HeldFolder& rProductFolder) {
  if (BW_IS_NULL_ARG(pProduct)) return false;
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const CBWString& strHash = spPlayable->GetHash();
  // The hash becomes part of a folder name, so it is checked before any path is built from it.
  if (!IsValidContentHash(strHash)) {
    BW_LOG_ERROR(VELMORA, "Save playable hash '%s' can't name a save folder", strHash.c_str());
    return false;
  }
  const CBWString strProductDir = pProduct->GetProductDirectory();
  const CBWString strSavesDir = CContentFolderNames::SavesFolder(strProductDir);
  if (BW_CHECK_FAILED(!strSavesDir.empty())) return false;
  // Looked at first, made only for a save that moves there.
  platform::HeldFolder objSaves;
  int nError = 0;
  // ENOENT is the one failure let through. objSaves then stays closed, the name comes from
  // LayerName, the look for an existing document is skipped, and the folder is opened or made
  // further down.
  if (!HoldSavesFolder(rProductFolder, false, objSaves, nError) && nError != ENOENT) {
    BW_LOG_ERROR(VELMORA, "Unable to open the saves folder %s (%s); the save is not moved", strSavesDir.c_str(),
                 std::strerror(nError));
    return false;
  }
  const std::string strSaveName =
      objSaves.IsOpen() ? SaveFolderNameIn(objSaves, strHash) : CContentFolderNames::LayerName(strHash).GetUTF8();
  CBWString strSaveLayerDir;
  if (BW_CALL_FAILED(fs_join(strSavesDir, CBWString(strSaveName.data(), strSaveName.size()), strSaveLayerDir)))
    return false;
  const CBWString strSaveFile = CContentFolderNames::SaveDocument(strSaveLayerDir);
  {
    // The scope closes these handles before any rename. A regular file under the document's name
    // is enough to call the save done; its content is not read and the layer's directory in the
    // model is left as it is.
    platform::HeldFolder objThere;
    platform::FolderIdentity objIdentity;
    platform::FolderEntry objEntry;
    if (objSaves.IsOpen() && objThere.OpenChild(objSaves, strSaveName, objIdentity, nError) &&
        objThere.ReadEntry(CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8(), objEntry, nError) &&
        objEntry.eKind == platform::FolderEntry::Kind::kRegularFile) {
      BW_LOG_INFO(VELMORA, "Skipping existing save: %s", strSaveFile.c_str());
      return true;
    }
  }
  const CProductPtr spNewProduct = MakeOneSaveProduct(pProduct, spPlayable);
  if (!spNewProduct) return false;
  const CLayerPtr spLayer = spPlayable->GetSaveLayer();
  if (BW_IS_NULL(spLayer)) return false;

  const CBWString strOldSaveLayerDir = spLayer->GetLayerDir();
  // Both sides are normalized, so a mere difference in spelling does not start a rename of a
  // folder onto itself.
  const bool bMove = fs_normalize(strOldSaveLayerDir) != fs_normalize(strSaveLayerDir);
  platform::HeldFolder objOldParent;
  std::string strOldName;
  platform::FolderIdentity objMoved;
  // bMove doubles as the permission to create: a save that moves gets its saves folder made, while
  // one said to be there already fails with ENOENT if the saves folder is missing.
  if (!objSaves.IsOpen() && !HoldSavesFolder(rProductFolder, bMove, objSaves, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to open the saves folder %s (%s); the save is not moved", strSavesDir.c_str(),
                 std::strerror(nError));
    return false;
  }
  if (bMove) {
    if (!IsLayerOnlyInSave(pProduct, spPlayable, spLayer)) return false;
    platform::HeldFolder objOld;
    // objOldParent stays open to the end because the undo renames back into it. objMoved records
    // which folder is about to move, so that it can be recognized after the rename.
    if (!HoldParentBelow(rProductFolder, fs_get_relative_path(strOldSaveLayerDir, strProductDir), objOldParent,
                         strOldName, nError) ||
        !objOld.OpenChild(objOldParent, strOldName, objMoved, nError)) {
      const char* szWhy = nError == EXDEV   ? "it lies outside the product folder"
                          : nError == ELOOP ? "a symbolic link is on its way"
                                            : std::strerror(nError);
      BW_LOG_ERROR(VELMORA,
                   "Save layer directory '%s' is not a folder inside the product folder (%s); the save is not moved",
                   strOldSaveLayerDir.c_str(), szWhy);
      return false;
    }
    // Done after the old folder has been opened, so a save whose source is missing or out of
    // bounds does not cost an empty folder at the target.
    if (!ClearSaveFolderName(objSaves, strSaveName, strSaveLayerDir)) return false;
    BW_LOG_INFO(VELMORA, "Renaming '%s' to '%s'", strOldSaveLayerDir.c_str(), strSaveLayerDir.c_str());
    // Not replacing matters because another entry may have taken the name since it was cleared;
    // the rename then fails and the save stays where it was.
    if (!objOldParent.RenameWithoutReplacing(strOldName, objSaves, strSaveName, nError)) {
      BW_LOG_ERROR(VELMORA, "Unable to rename '%s' to '%s' (%s); the save is not moved", strOldSaveLayerDir.c_str(),
                   strSaveLayerDir.c_str(), std::strerror(nError));
      return false;
    }
  }
  // The document goes into the folder moved, only while its new name leads there.
  platform::HeldFolder objSaveFolder;
  platform::FolderIdentity objIdentity;
  // After a move the name must lead to the very folder recorded in objMoved, else the document
  // could land in a folder put there in between. Without a move there is no recorded identity, so
  // the folder of that name is taken.
  const bool bHeld = bMove ? objSaveFolder.OpenChildIfSame(objSaves, strSaveName, objMoved, nError)
                           : objSaveFolder.OpenChild(objSaves, strSaveName, objIdentity, nError);
  // Set before writing and reverted below if the undo succeeds. If the undo fails, the layer keeps
  // the new directory, which is where its content then is.
  if (bHeld) spLayer->SetLayerDir(strSaveLayerDir);
  if (bHeld && WriteProductFileIn(spNewProduct, objSaveFolder, CContentFolderNames::STR_SAVE_PRODUCT_FILENAME))
    return true;
  if (!bHeld)
    BW_LOG_ERROR(VELMORA, "The save folder '%s' is not the folder %s (%s)", strSaveLayerDir.c_str(),
                 bMove ? "moved there" : "of the save", std::strerror(nError));
  // Nothing was renamed, so there is nothing to put back.
  if (!bMove) return false;
  // Without its document the save folder would be found by nobody: what the rename put
  // there goes back, not followed, and the save stays where it was.
  if (objSaves.RenameWithoutReplacing(strSaveName, objOldParent, strOldName, nError)) {
    spLayer->SetLayerDir(strOldSaveLayerDir);
  } else {
    BW_LOG_ERROR(VELMORA, "Couldn't rename '%s' back to '%s' (%s)", strSaveLayerDir.c_str(), strOldSaveLayerDir.c_str(),
                 std::strerror(nError));
  }
  return false;
}

bool CProductSaveXMLWriter::WriteProductFile(const CBWString& rStrFilename) {
  if (BW_IS_NULL(m_pProduct)) return false;
  // A document is never overwritten through this path: the caller has to remove the old one first.
  if (fs_exists(rStrFilename)) {
    BW_LOG_ERROR(VELMORA, "File '%s' already exists.", rStrFilename.c_str());
    return false;
  }
  return content_files_internal::WriteNewDocument(
      rStrFilename, [&](CDataConsumer* pOutput) { return WriteDocument(pOutput, rStrFilename); });
}

namespace {

// Counts what is written into it and keeps none of it.
class CByteCounter : public CDataConsumerWithSimpleBuffer {
 public:
  // The total so far, which MeasureDocument reads once composing has ended.
  uint64_t GetBytesConsumed() const override { return m_uBytes; }
  // Reports success whatever the data, so a measuring run cannot fail for lack of space or on a
  // write error.
  bool ConsumeData(const void* /*pvData*/, size_t byteCount) override {
    m_uBytes += byteCount;
    return true;
  }

 private:
  uint64_t m_uBytes = 0;
};

}  // namespace

// Goes through ComposeDocument, not WriteDocument, so the size limit is not applied: a document
// that is too large still returns true with its real size, and comparing it is up to the caller.
// ruBytes is left unchanged on failure.
bool CProductSaveXMLWriter::MeasureDocument(const CProductPtr& spProduct, uint64_t& ruBytes) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductSaveXMLWriter objWriter(spProduct.get());
  CByteCounter objCounter;
  if (!objWriter.ComposeDocument(&objCounter, CBWString("the save's document composed in memory"))) return false;
  ruBytes = objCounter.GetBytesConsumed();
  return true;
}

bool CProductSaveXMLWriter::WriteDocument(CDataConsumer* pOutput, const CBWString& rStrName) {
  if (BW_IS_NULL_ARG(pOutput)) return false;
  if (!ComposeDocument(pOutput, rStrName)) return false;
  // Nothing is written that its reader would refuse: a save whose document is not read
  // back never plays, and keeps every layer of its product.
  const uint64_t uBytes = pOutput->GetBytesConsumed();
  // The limit itself is allowed: 1024 * 1024 = 1048576 bytes pass, 1048577 are refused.
  if (uBytes <= CProductSaveXMLParser::MaxDocumentBytes()) return true;
  BW_LOG_ERROR(VELMORA, "Not writing %s: %llu bytes, above the %llu its reader takes", rStrName.c_str(),
               static_cast<unsigned long long>(uBytes),
               static_cast<unsigned long long>(CProductSaveXMLParser::MaxDocumentBytes()));
  return false;
}

// Shared by writing and measuring, so a measured size comes from the same steps as the written
// document.
bool CProductSaveXMLWriter::ComposeDocument(CDataConsumer* pOutput, const CBWString& rStrName) {
  if (BW_IS_NULL(m_pProduct)) return false;
  if (BW_CALL_FAILED(StartProductDoc(pOutput))) return false;
  bool bResult = true;
  if (BW_CALL_FAILED(WriteReleases())) {
    // The product element and the document are still ended after a failed release, but the result
    // stays false however well that goes.
    m_objWriter.EndElement();
    m_objWriter.EndDocument();
    bResult = false;
  } else {
    EndProductDoc();
  }
  // Runs on both branches: errors the XML writer has gathered make the result false even where
  // WriteReleases reported success.
  if (!m_objWriter.LogAndClearErrors(VELMORA, rStrName)) bResult = false;
  return bResult;
}

bool CProductSaveXMLWriter::StartProductDoc(CDataConsumer* pOutputConsumer) {
  // Uses m_pProduct unchecked; ComposeDocument tests it for null before calling.
  return m_objElements.StartProductDoc(pOutputConsumer, m_pProduct->GetName());
}

bool CProductSaveXMLWriter::EndProductDoc() { return m_objElements.EndProductDoc(); }

bool CProductSaveXMLWriter::WriteReleases() {
  for (const CReleasePtr& spRelease : m_pProduct->GetReleases()) {
    if (BW_CALL_FAILED(WriteRelease(spRelease))) return false;
  }
  return true;
}

// The layers come before the playables that name them, since a reader skips a playable whose layer
// name its release lacks. A failure in any part returns with the release element still open, and
// ComposeDocument then ends the document as failed.
bool CProductSaveXMLWriter::WriteRelease(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  m_objElements.StartRelease(spRelease);
  if (BW_CALL_FAILED(WriteReleaseLayers(spRelease))) return false;
  if (BW_CALL_FAILED(WritePlayables(spRelease))) return false;
  if (BW_CALL_FAILED(WriteLocales(spRelease))) return false;
  m_objWriter.EndElement();
  return true;
}

// Starts from the playables and writes just those release layers that are some playable's save
// layer, matched by pointer. A playable without a save layer fails the whole document, so the
// product must hold nothing but saves, as the one from MakeOneSaveProduct does: one playable and
// one layer give one layer element.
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
  // The first null or failing playable stops the document, so no save is silently left out of it.
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    if (BW_CALL_FAILED(WritePlayable(spPlayable))) return false;
  }
  return true;
}

// This method and those below hand over to m_objElements, which writes at the current position of
// the shared XML writer. They depend on the right element being open: the release for locales and
// playables, the playable for its client playable, parameters, layers, names and descriptions.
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
