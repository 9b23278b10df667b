// Removing a file of a folder that is not ours (a game's) only while it is still the file
// looked at: it is moved to a private name in its folder (".velmora-removing-<16 hex>-<its
// name>") and checked there before it goes, so that the file removed is the file checked, and
// one the game renames over the name meanwhile finds the name free and stays. The private
// name carries the file's own name, so that a file left there (a process killed between the
// move and the removal or the move back) can be put back under it later. Stateless; any
// thread.
#pragma once

#include <string>

#include "platform/file_identity.h"
#include "platform/held_folder.h"

namespace platform {

// The prefix of every private name a file is moved to while it is removed (IsRemovingName
// tells the names that are).
inline constexpr const char* kRemovingPrefix = ".velmora-removing-";

// Removes the regular file strName directly in folder only while it is still the file of
// that identity (size, times, inode: nobody has written it since). The move stamps the
// change time, so the check after it compares the rest: a write in the moment between the
// look and the move that puts size and modification time back goes unseen, and so does one
// through a descriptor the writer holds open, after the check. False with nError: ESTALE
// when it is another file or has been written, ENAMETOOLONG when the private name cannot
// carry the name (the file is not moved then), else the system's. A file moved aside and
// not removed goes back under its name; when yet another file took the name meanwhile, that
// one stays there and this one under the private name, given in rStrKeptAs (else empty).
bool RemoveFileIfUnchanged(const HeldFolder& folder, const std::string& strName, const FileIdentity& expected,
                           std::string& rStrKeptAs, int& nError);

// Whether strEntry is a private name of the removal, exactly as the removal makes it
// (".velmora-removing-<16 hex>-<its name>", the name given in rStrOwnName) or in the older
// form that carries no name (".velmora-removing-<16 hex>", rStrOwnName empty). Any other name,
// also one that begins with kRemovingPrefix, is not ours: a game may name its own files so.
bool IsRemovingName(const std::string& strEntry, std::string& rStrOwnName);

}  // namespace platform
