// Where the system keeps its data: the Application Support folders of the user and of
// the machine. On Linux the user's is $XDG_DATA_HOME (else ~/.local/share) and the
// machine's is /var/lib. Nothing here creates a folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The user's Application Support folder, or nothing when neither XDG_DATA_HOME nor HOME
// (nor the password database) tells where it is.
std::optional<std::string> UserAppSupportDir();

// The machine-wide Application Support folder: /var/lib, or the absolute folder named by
// VELMORA_MACHINE_APP_SUPPORT when that is set. The override exists so that tests (which
// run as root) never touch the real machine folder; nothing else sets it.
std::string MachineAppSupportDir();

// The user's home folder (for "~" expansion), or nothing when it cannot be found.
std::optional<std::string> HomeDir();

// The name of the maker's folder inside each Application Support folder.
inline constexpr const char* kMakerFolderName = "Brackwater Software";

}  // namespace platform
