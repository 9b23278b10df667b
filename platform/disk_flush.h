// Getting what was written to the disk itself, so that it survives a power cut: a rename or
// a write is only in memory until something flushes it, and the system may write it out in
// any order. Each call waits until the disk has the data. The free functions are stateless
// (any thread); a FileSystemFlush is used by one thread at a time.
#pragma once

#include <string>

#include "platform/held_folder.h"

namespace platform {

// Flushes one file's bytes and size (fsync), opened never waiting: a path that names no
// regular file fails with kNotARegularFile (regular_file_open.h). False with the system
// error in nError.
bool FlushFile(const std::string& strPath, int& nError);

// Flushes one folder's entries: the names made, renamed or removed in it (fsync of the
// folder). False with the system error in nError.
bool FlushFolder(const std::string& strPath, int& nError);

// Whether this system's flush of a whole file system reports every write-back error that
// happened since the descriptor it goes through was opened, also one that another flush
// collected first (Linux 5.8 and later). Where it does not, a flush of the file system may
// miss a write that failed, and what must reach the disk is flushed file by file instead.
bool FileSystemFlushSeesWriteErrors();

// A flush of the whole file system that holds a folder (syncfs), through a descriptor
// opened on the folder before anything is written there and kept until the flush: one call
// for a folder of many new files, where a flush of each would wait for the disk once per
// file. The kernel reports to it the write-back errors that happened since the descriptor
// was opened, so no write made after Open can fail unseen (see
// FileSystemFlushSeesWriteErrors). Owns its descriptor, which is closed with the object; may
// be handed from thread to thread.
class FileSystemFlush {
 public:
  // Opens the folder (not a link). False with the system error in nError.
  bool Open(const std::string& strFolder, int& nError);
  // The same through a folder held already.
  bool OpenOn(const HeldFolder& folder, int& nError);
  // Flushes everything written so far to the folder's file system. False with the system
  // error in nError (EBADF when not open).
  bool Flush(int& nError);

 private:
  HeldFolder m_folder;
};

}  // namespace platform
