#include "core/product_folder/layer_folder_use.h"

#include "core/folder_names/content_folder_names.h"
#include "core/model/layer.h"

namespace {

// The name of the folder the layer has now (for a layer named by `directory`, its last part).
std::string FolderName(const CLayer& rLayer) {
  std::filesystem::path folder = std::filesystem::path(rLayer.GetLayerDir().GetUTF8()).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.filename().string();
}

}  // namespace

void CLayerFolderUse::Name(const CLayer& rLayer) {
  if (rLayer.IsExplicitDir()) {
    m_setNamed.insert(FolderName(rLayer));
    m_setByDirectory.insert(std::filesystem::path(rLayer.GetLayerDir().GetUTF8()));
    return;
  }
  m_setNamed.insert(CContentFolderNames::LayerName(rLayer.GetHash()).GetUTF8());
}

void CLayerFolderUse::Hold(const CLayer& rLayer) {
  // Both: the folder it has now (a wanted layer points at the installed one's), and the one
  // its hash names (where its new content is built).
  m_setHeld.insert(FolderName(rLayer));
  m_setHeld.insert(CContentFolderNames::LayerName(rLayer.GetHash()).GetUTF8());
}

bool CLayerFolderUse::IsUsed(const std::string& strName) const {
  return !m_bNamesKnown || m_setHeld.count(strName) != 0 || m_setNamed.count(strName) != 0;
}
