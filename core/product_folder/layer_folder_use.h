// CLayerFolderUse: what the engine tells a product folder's owner (CProductFolder) of the
// layer folders there: which layers the documents name (product.xml, the saves' own
// documents) and which a plan of this process holds or builds. The engine hands over
// layers; the owner's name rule (ProductFolderName) turns them into folder names, so the
// engine names no folder itself.
//
// A plain value; any thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>

class CLayer;

class CLayerFolderUse {
 public:
  // A document names the layer: by its hash, or by the folder it gives (`directory`).
  void Name(const CLayer& rLayer);
  // A plan holds a lock on the layer, or builds it.
  void Hold(const CLayer& rLayer);
  // A product.xml is there that cannot be read: no layer folder is known to be unused, and
  // none goes.
  void MarkNamesUnknown() { m_bNamesKnown = false; }

  bool AreNamesKnown() const { return m_bNamesKnown; }
  // Of a layer folder's name directly in the product folder.
  bool IsHeld(const std::string& strName) const { return m_setHeld.count(strName) != 0; }
  // Held, named, or kept because names are not known.
  bool IsUsed(const std::string& strName) const;
  // The folders the documents name by `directory`, as the layers have them.
  const std::set<std::filesystem::path>& GetFoldersNamedByDirectory() const { return m_setByDirectory; }

 private:
  bool m_bNamesKnown = true;
  std::set<std::string> m_setNamed;
  std::set<std::string> m_setHeld;
  std::set<std::filesystem::path> m_setByDirectory;
};
