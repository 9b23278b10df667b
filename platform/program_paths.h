// Where the system's programs live: the running program's own folder and the toolkit
// folders that hold the installed programs. Nothing here creates a folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The folder of the program file that holds this code: inside a loaded module (the
// plug-in library) the module's own folder, else the running executable's (from
// /proc/self/exe); nothing when the system does not say. A folder set with
// SetExecutableDirForTesting wins.
std::optional<std::string> ExecutableDir();
// Points ExecutableDir elsewhere (tests only; nothing restores the real folder).
void SetExecutableDirForTesting(std::optional<std::string> dir);

// The machine-wide toolkit folder: /usr/lib/velmora, or the folder a test set with
// SetMachineToolkitDirForTesting.
std::string MachineToolkitDir();

// Points the machine-wide toolkit folder elsewhere, so that tests (which run as root) never
// touch the real one; an empty text restores it. The programs never call this.
void SetMachineToolkitDirForTesting(const std::string& strFolder);

// The user's toolkit folder, ~/.local/lib/velmora, or nothing without a home folder.
std::optional<std::string> UserToolkitDir();

// The process ID of the caller.
int CurrentProcessId();

}  // namespace platform
