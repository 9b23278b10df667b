// Copying a file's bytes as the file is: its holes stay holes (a sparse file takes in the
// copy what it takes in the original), the copy is whole only when it holds as many bytes as
// the file's size, and it gets the file's permission bits once whole (without set-user-ID,
// set-group-ID and sticky: a copy never runs as anyone else). The bytes go in the kernel
// where it can (copy_file_range, which shares blocks only where the file system copies on
// write), else through memory. A copy of gigabytes takes many steps of a few MiB each: a stop
// asked from another thread ends it between two of them. Stateless; any thread.
#pragma once

#include <functional>

namespace platform {

// The permission bits a new copy has while it is written: private to its owner.
constexpr unsigned int kCopyModeWhileWritten = 0600;

// Copies the file open as fdIn (a regular file, from its start) into fdOut, a new empty file
// open for writing, and gives fdOut fdIn's permission bits. False with the system error in
// nError: ENOSPC for a full disk, ENODATA for a file that held fewer bytes than its size
// when the copy began (it shrank, or its file system ended the copy early), ECANCELED once
// fnGoOn (when given), asked before each step, says false, with part of the bytes copied.
// Neither descriptor is closed.
bool CopyFileKeepingHoles(int fdIn, int fdOut, int& nError, const std::function<bool()>& fnGoOn = {});

}  // namespace platform
