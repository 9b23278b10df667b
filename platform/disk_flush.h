// Getting what was written to the disk itself, so that it survives a power cut: a rename or
// a write is only in memory until something flushes it, and the system may write it out in
// any order. Each call waits until the disk has the data. Stateless; any thread.
#pragma once

#include <string>

namespace platform {

// Flushes one file's bytes and size (fsync). False with the system error in nError.
bool FlushFile(const std::string& strPath, int& nError);

// Flushes one folder's entries: the names made, renamed or removed in it (fsync of the
// folder). False with the system error in nError.
bool FlushFolder(const std::string& strPath, int& nError);

// Flushes everything written so far to the file system that holds strPath, files and
// folders alike (syncfs): one call for a folder of many new files, where a flush of each
// would wait for the disk once per file. False with the system error in nError.
bool FlushFileSystemOf(const std::string& strPath, int& nError);

}  // namespace platform
