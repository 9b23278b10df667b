// CExtLdr_Mac: the module loader over shared libraries. It opens the library at the module's
// path, finds the entry points of interface 2 (preferred) or interface 1 and makes the host
// object. A library that produced a host object is never closed: it stays loaded until the
// process exits, so a later load of the same path gets the same library back.
// Used under CExtension's cache mutex only.
#pragma once

#include <unordered_map>

#include "core/extension/extension_loader.h"
#include "platform/dynamic_library.h"

class CExtLdr_Mac : public CExtensionLoader {
 public:
  CExtensionPtr LoadExtension(const CBWString& strPath) override;
  bool UnloadExtension(CExtension* pExtension) override;
  // Nothing to add: modules are opened by their full path. True.
  bool AddDLLPath(CBWString& strPath);

 private:
  CExtensionPtr CreateFromLibrary(const CBWString& strPath, platform::LibraryHandle hLibrary);

  std::unordered_map<CExtension*, platform::LibraryHandle> m_mapExtToLibHandle;
};
