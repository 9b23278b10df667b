// Where the system keeps its data: the Application Support folders of the user and of
// the machine, and the maker's folder inside each. On Linux the user's is $XDG_DATA_HOME
// (else ~/.local/share) and the machine's is /var/lib. Only EnsureMakerFolder creates a
// folder.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The user's Application Support folder, or nothing when neither XDG_DATA_HOME nor HOME
// (nor the password database) tells where it is.
std::optional<std::string> UserAppSupportDir();

// The machine-wide Application Support folder: /var/lib, or the folder a test binary set
// with SetMachineAppSupportDirForTesting.
std::string MachineAppSupportDir();

// Points the machine-wide folder at an absolute folder for the rest of the process, so
// that tests (which run as root) never touch the real one; an empty path restores
// /var/lib. Test binaries only; any thread.
void SetMachineAppSupportDirForTesting(const std::string& strFolder);

// The user's home folder (for "~" expansion), or nothing when it cannot be found.
std::optional<std::string> HomeDir();

// The name of the maker's folder inside each Application Support folder.
inline constexpr const char* kMakerFolderName = "Brackwater Software";

enum class EAppSupportDomain { kUser, kMachine };

// "<Application Support folder>/Brackwater Software" of the domain, whether or not it
// exists; nothing for the user's domain without a user folder.
std::optional<std::string> MakerFolderPath(EAppSupportDomain eDomain);

enum class EMakerFolder {
  kReady,               // the folder exists (now)
  kNoAppSupportFolder,  // the user's folder is unknown, or the machine's does not exist
  kCannotCreate,        // the folder is missing and could not be made
};

// The maker's folder of the domain, created when missing: for the user's domain together
// with the user's Application Support folder, for the machine's only inside an existing
// machine folder. strFolder receives its path whenever that is known, strCause the
// system's reason when it could not be made.
EMakerFolder EnsureMakerFolder(EAppSupportDomain eDomain, std::string& strFolder, std::string& strCause);

}  // namespace platform
