// Loading code libraries (.so) at run time: open a library by its path with lazy binding,
// find its exported symbols, close it. Thread-safe; the reasons are the system's own text.
#pragma once

#include <string>

namespace platform {

// An open library; null means none.
using LibraryHandle = void*;

// Opens the library at the path (resolving symbols when they are first used). Only a path
// is opened: the caller makes sure it names a folder, so no search path is involved. Null
// with the system's reason on failure.
LibraryHandle OpenLibrary(const std::string& strPath, std::string& strError);

// The address of an exported symbol, or null when the library does not export it.
void* FindLibrarySymbol(LibraryHandle hLibrary, const char* szName);

// Gives back one open of the library; false with the reason on failure.
bool CloseLibrary(LibraryHandle hLibrary, std::string& strError);

}  // namespace platform
