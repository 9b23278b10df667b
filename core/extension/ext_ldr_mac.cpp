/*
 * Turns a module path into a running CExtension. LoadExtension joins the path, opens the library
 * and passes the handle to CreateFromLibrary, which looks up the init and cleanup functions and
 * leaves the call of init to CExtension::Create. A failure at any step gives null, and a library
 * already opened is closed again.
 */
#include "core/extension/ext_ldr_mac.h"

#include <filesystem>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// The library path that is opened: the module's folder and file name joined again. A path
// without a folder is taken relative to the working folder, never looked up on the
// system's library search path.
bool JoinModulePath(const CBWString& strPath, std::string& strJoined) {
  std::filesystem::path path;
  // A C string ends at its first NUL, so such a path could open a different file from the one
  // named.
  if (strPath.find('\0') != CBWString::npos) {
    BW_LOG_ERROR(VELMORA_EXTENSION, "Module path contains a NUL character.");
    return false;
  }
  if (!fs_to_path(strPath, path)) return false;
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path name = path.filename();
  BW_LOG_INFO(VELMORA_EXTENSION, "Loading extension '%s' from dir '%s'", name.generic_string().c_str(),
              folder.generic_string().c_str());
  // For example, "mods/a.dylib" stays as it is and "a.dylib" becomes "./a.dylib".
  strJoined = (folder.empty() ? std::string(".") : folder.generic_string()) + "/" + name.generic_string();
  return true;
}

template <typename T>
T FindEntry(platform::LibraryHandle hLibrary, const char* szName) {
  // The cast checks nothing: T must match the function's real signature, and callers must test for
  // null.
  return reinterpret_cast<T>(platform::FindLibrarySymbol(hLibrary, szName));
}

}  // namespace

CExtensionPtr CExtLdr_Mac::LoadExtension(const CBWString& strPath) {
  std::string strJoined;
  if (!JoinModulePath(strPath, strJoined)) return nullptr;

  std::string strError;
  const platform::LibraryHandle hLibrary = platform::OpenLibrary(strJoined, strError);
  if (hLibrary == nullptr) {
    BW_LOG_FAIL(VELMORA_EXTENSION, "Error loading module dylib '%s'", strJoined.c_str());
    BW_LOG_FAIL(VELMORA_EXTENSION, "%s", strError.c_str());
    return nullptr;
  }

  CExtensionPtr spExtension = CreateFromLibrary(strPath, hLibrary);
  if (spExtension == nullptr) {
    if (!platform::CloseLibrary(hLibrary, strError))
      BW_LOG_ERROR(VELMORA_EXTENSION, "Closing module '%s' failed: %s", strJoined.c_str(), strError.c_str());
    return nullptr;
  }
  // UnloadExtension fails for an object without an entry here, so each successful load must add
  // one.
  m_mapExtToLibHandle[spExtension.get()] = hLibrary;
  return spExtension;
}

CExtensionPtr CExtLdr_Mac::CreateFromLibrary(const CBWString& strPath, platform::LibraryHandle hLibrary) {
  CExtensionPtr spExtension;
  if (auto pfInit2 = FindEntry<FPtr_VX2_Init>(hLibrary, "VX2_Init")) {
    auto pfCleanup2 = FindEntry<FPtr_VX2_Cleanup>(hLibrary, "VX2_Cleanup");
    // A module that has VX2_Init but no VX2_Cleanup is refused; interface 1 is not tried instead.
    if (BW_IS_NULL(pfCleanup2)) return nullptr;
    spExtension = CExtension::Create(strPath, pfInit2, pfCleanup2);
  } else {
    auto pfInit = FindEntry<FPtr_VX_Init>(hLibrary, "VX_Init");
    if (BW_IS_NULL(pfInit)) return nullptr;
    auto pfCleanup = FindEntry<FPtr_VX_Cleanup>(hLibrary, "VX_Cleanup");
    if (BW_IS_NULL(pfCleanup)) return nullptr;
    spExtension = CExtension::Create(strPath, pfInit, pfCleanup);
  }
  if (BW_CREATE_FAILED(spExtension)) return nullptr;
  return spExtension;
}

bool CExtLdr_Mac::UnloadExtension(CExtension* pExtension) {
  if (BW_IS_NULL_ARG(pExtension)) return false;
  const auto itModuleHandle = m_mapExtToLibHandle.find(pExtension);
  if (BW_CHECK_FAILED(itModuleHandle != m_mapExtToLibHandle.end())) return false;
  m_mapExtToLibHandle.erase(itModuleHandle);
  return true;
}

bool CExtLdr_Mac::AddDLLPath(CBWString& strPath) { return true; }
