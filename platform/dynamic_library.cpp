/*
 * Wraps dlopen, dlsym and dlclose, turning the loader's pending error into a string when opening
 * or closing fails; a null handle finds no symbol and closes successfully.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

namespace {
std::string LastError() {
  // dlerror clears the error it returns, so one result serves both the test and the text.
  const char* szError = dlerror();
  return szError != nullptr ? szError : "unknown error";
}
}  // namespace

LibraryHandle OpenLibrary(const std::string& strPath, std::string& strError) {
  LibraryHandle hLibrary = dlopen(strPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (hLibrary == nullptr) strError = LastError();
  return hLibrary;
}

void* FindLibrarySymbol(LibraryHandle hLibrary, const char* szName) {
  if (hLibrary == nullptr || szName == nullptr) return nullptr;
  dlerror();
  return dlsym(hLibrary, szName);
}

bool CloseLibrary(LibraryHandle hLibrary, std::string& strError) {
  if (hLibrary == nullptr) return true;
  if (dlclose(hLibrary) == 0) return true;
  strError = LastError();
  return false;
}

}  // namespace platform
