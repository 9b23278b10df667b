// CExtensionLoader: turns a module path into a host object by loading the module library,
// and forgets a host object when it dies. Used by CExtension under its cache mutex only.
#pragma once

#include "common/text/bw_string.h"
#include "core/extension/extension.h"

class CExtensionLoader {
 public:
  virtual ~CExtensionLoader() = default;
  // The host object of a newly loaded module; null (reported) on failure.
  virtual CExtensionPtr LoadExtension(const CBWString& strPath) = 0;
  // Forgets the object; false (reported) when it was not loaded here.
  virtual bool UnloadExtension(CExtension* pExtension) = 0;
};
