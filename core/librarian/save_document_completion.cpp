/*
 * Composes a product that holds a single save and has the product folder write it, for each save
 * folder reported as lacking that document. ProductOfOneSave reads the product's document and then
 * the save's own into one product, finds the playable that the folder's name stands for, and
 * carries its release and layers over into a fresh product. Complete goes on with the next folder
 * when this gives null.
 */
#include "core/librarian/save_document_completion.h"

#include <string>

#include "common/logging/log.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"
#include "core/product_folder/product_folder.h"

namespace fs = std::filesystem;

void CSaveDocumentCompletion::Complete(CProductFolder& rFolder) {
  for (const fs::path& saveFolder : rFolder.SaveFoldersLackingDocument()) {
    CBWString strHash;
    const CProductPtr spSave = ProductOfOneSave(rFolder, saveFolder, strHash);
    if (!spSave) {
      BW_LOG_WARN(VELMORA, "The document of the save folder '%s' names no save of that folder: left as it is",
                  saveFolder.c_str());
      continue;
    }
    BW_LOG_INFO(VELMORA, "The save %s has its own document but not the one in %s: writing it", strHash.c_str(),
                rFolder.GetPath().c_str());
    // ProductOfOneSave gives the composed product a name but no directory, so it is set here
    // before the write; when that fails, nothing is written for this save.
    if (spSave->SetProductDirectory(CBWString(rFolder.GetPath().string().c_str())))
      rFolder.WriteSavePlayableDocument(*spSave, strHash);
  }
}

CProductPtr CSaveDocumentCompletion::ProductOfOneSave(const CProductFolder& rFolder, const fs::path& saveFolder,
                                                      CBWString& rStrHash) {
  const CContentFolderNames::SaveFolderName objName =
      CContentFolderNames::ParseSaveFolderName(saveFolder.filename().string());
  const std::string strProductFile = CProduct::ms_strDefaultProductFilename.GetUTF8();
  const fs::path productFile = rFolder.GetPath() / strProductFile;
  const CBWString strDocument = CContentFolderNames::SaveDocument(CBWString(saveFolder.string().c_str()));
  // The save's document below the product folder: the saves folder, the save's and its own.
  const fs::path relative = fs::path(strDocument.GetUTF8()).lexically_relative(rFolder.GetPath());
  // The conditions below run in order and stop at the first failure: the directory and the held
  // folder are set before anything is parsed, and the product's document is read before the save's
  // is laid over it. A save folder outside the product folder gives a relative path starting with
  // "..", which ends this before any read.
  const CProductPtr spInstalled = CProduct::Create();
  int nError = 0;
  // Its layers' folders are read as the product folder's, where the documents put them.
  if (objName.strHash.empty() || strDocument.empty() || relative.empty() || *relative.begin() == ".." || !spInstalled ||
      !spInstalled->SetProductDirectory(CBWString(rFolder.GetPath().string().c_str())) ||
      !spInstalled->ReadThrough(rFolder.Held()) ||
      !CProductXMLParser::ParseProductFileIn(rFolder.Held(), strProductFile, CBWString(productFile.string().c_str()),
                                             spInstalled, nError) ||
      !CProductSaveXMLParser::ParseProductFileIn(rFolder.Held(), relative.string(), strDocument, spInstalled, nError))
    return nullptr;
  for (const CReleasePtr& spRelease : spInstalled->GetReleases()) {
    for (const CPlayablePtr& spPlayable : spRelease ? spRelease->GetPlayables() : PlayableVec()) {
      if (!spPlayable || !IsSaveType(spPlayable->GetType()) ||
          !objName.Holds(std::string_view(spPlayable->GetHash().data(), spPlayable->GetHash().size())))
        continue;
      // A second product keeps the other releases and playables out of what is written.
      const CProductPtr spSave = CProduct::Create();
      if (!spSave || !spSave->SetName(spInstalled->GetName())) return nullptr;
      const CReleasePtr spSaveRelease =
          CRelease::Create(spSave, spRelease->GetVersion(), spRelease->GetExtension(), false);
      if (!spSaveRelease || !spSave->AddRelease(spSaveRelease)) return nullptr;
      // The save's own layer is left out: of the layers base, extra and the save's own, the
      // release gets base and extra.
      const CNamedLayerPtr spOwn = spPlayable->GetNamedSaveLayer();
      for (const CNamedLayerPtr& spLayer : spPlayable->GetLayers())
        if (spLayer && spLayer != spOwn) spSaveRelease->AddLayer(spLayer);
      // Set on success alone; with a null result the caller's string is untouched.
      rStrHash = spPlayable->GetHash();
      return spSave;
    }
  }
  return nullptr;
}
