// Cross-process cases re-run the test binary as a helper process with only one (disabled)
// helper test selected; the binary is the one CTest names in VELMORA_TEST_BINARY, else
// this process's own. Any thread; the caller owns (and must wait for) the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora_test {

// The machine-wide folder is a test hook, not something the programs read from the
// environment: a test process re-run as a helper gets its parent's through this variable
// of the tests' own (SpawnHelperTest and the common fixture set it).
inline constexpr const char* kMachineFolderVar = "VELMORA_TEST_MACHINE_APP_SUPPORT";

// The librarian service's port of the test (velmora_test::UseOwnLibrarianPort), handed down
// to every child the same way: the tests' own builds of the programs and a test binary re-run
// as a helper take it over; the shipped programs never read it.
inline constexpr const char* kLibrarianPortVar = "VELMORA_TEST_LIBRARIAN_PORT";

// Takes over the machine-wide folder and the librarian's port the parent test handed down,
// if any. Runs at start-up of test binaries and of the tests' own builds of the programs.
bool TakeOverTestSettings();

// Starts the helper test szTest ("Suite.DISABLED_Name") in a new process, with its
// standard streams set up by pActions (may be null) and this process's environment.
// The posix_spawn result: 0 with the child's id in rPid.
int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid);

// Starts the helper test szTest like SpawnHelperTest (no stream set-up; vecSettings as for
// EnvironmentWith), in a mount namespace of its own where it may mount file systems: the plain
// way where this process may (root, with CAP_SYS_ADMIN), else inside a user namespace of its
// own in which the helper is root, so that a user who is not root can mount a small tmpfs
// there too. The child takes the namespaces between fork and exec, while it has one thread
// (the kernel makes no user namespace for a process with more). 0 with the child's id in
// rPid; otherwise an errno value, and when neither namespace could be made rstrNoNamespace
// says why (a test then skips).
int SpawnHelperTestWithMountRights(const char* szTest, const std::vector<std::string>& vecSettings, pid_t& rPid,
                                   std::string& rstrNoNamespace);

// Waits for the child; true when it ended normally with status 0.
bool WaitForSuccess(pid_t pid);

}  // namespace velmora_test
