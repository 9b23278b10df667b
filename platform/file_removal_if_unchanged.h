// Removing a file of a folder that is not ours (a game's) only while it is still the file
// looked at: it is moved to a private name in its folder (".velmora-removing-<random>") and
// checked there before it goes, so that the file removed is the file checked, and one the
// game renames over the name meanwhile finds the name free and stays. Stateless; any thread.
#pragma once

#include <string>

#include "platform/file_identity.h"
#include "platform/held_folder.h"

namespace platform {

// Removes the regular file strName directly in folder only while it is still the file of
// that identity (size, times, inode: nobody has written it since). The move stamps the
// change time, so the check after it compares the rest: a write in the moment between the
// look and the move that puts size and modification time back goes unseen, and so does one
// through a descriptor the writer holds open, after the check. False with nError: ESTALE
// when it is another file or has been written, else the system's. A file moved aside and
// not removed goes back under its name; when yet another file took the name meanwhile, that
// one stays there and this one under the private name, given in rStrKeptAs (else empty).
bool RemoveFileIfUnchanged(const HeldFolder& folder, const std::string& strName, const FileIdentity& expected,
                           std::string& rStrKeptAs, int& nError);

}  // namespace platform
