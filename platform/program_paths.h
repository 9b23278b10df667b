// Where the system's programs live: the running program's own folder and the toolkit
// folders that hold the installed programs. Nothing here creates a folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The folder of the running program's executable (from /proc/self/exe), or nothing when
// the system does not say.
std::optional<std::string> ExecutableDir();

// The machine-wide toolkit folder: /usr/lib/velmora, or the absolute folder named by
// VELMORA_MACHINE_TOOLKIT_DIR when that is set. The override exists so that tests (which
// run as root) never touch the real machine folder; nothing else sets it.
std::string MachineToolkitDir();

// The user's toolkit folder, ~/.local/lib/velmora, or nothing without a home folder.
std::optional<std::string> UserToolkitDir();

// The process ID of the caller.
int CurrentProcessId();

}  // namespace platform
