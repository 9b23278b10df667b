// Loopback ports that a test gave the system in place of its fixed ones, so that tests run
// side by side: the librarian service's port, and where a game page starts its search for a
// free game port. A test process sets them here, and the tests' own builds of the programs
// (and the plug-in, through its host) take them over at start-up. Nothing in the shipped
// programs sets them, so they keep the fixed ports. Any thread.
#pragma once

#include <optional>

namespace platform {

// The librarian's port a test set, or nothing while the fixed port holds.
std::optional<int> LibrarianPortForTesting();
// Moves the librarian to the port for the rest of the process (1 to 65535); any other
// value restores the fixed port. Test processes only.
void SetLibrarianPortForTesting(int nPort);

// The game port a test had the search start at, or nothing while the search starts at the
// first game port.
std::optional<int> FirstGamePortForTesting();
// Starts the game port search of this process at the port (1 to 65535); any other value
// restores the first game port. Test processes only.
void SetFirstGamePortForTesting(int nPort);

}  // namespace platform
