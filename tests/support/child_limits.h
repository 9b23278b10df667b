// Starting a program as a child under limits of its own, which posix_spawn cannot set: the
// tests' services under a small descriptor or thread limit. The child is an ordinary
// platform::CChildProgram once started. Stateless; any thread. Tests and benchmarks only:
// the shipped programs never start a child this way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_program.h"

namespace velmora_test {

struct ChildLimits {
  // "NAME=value": in place of the caller's variables of those names, or added.
  std::vector<std::string> vecSettings;
  std::optional<uint64_t> nOpenFiles;  // the soft limit of open descriptors
  // The threads the child's user may run (RLIMIT_NPROC). The limit counts every thread of
  // the user, never the child's alone, so the child becomes a user of its own: as root the
  // user nThreadUser (who must be able to use the child's folders), with that id as its only
  // group (none of root's supplementary groups), otherwise the same user in a user namespace
  // of its own.
  std::optional<uint64_t> nThreads;
  uid_t nThreadUser = 0;
};

// The running child, or null with the system error in nError (a limit that could not be
// applied is such an error too). Without limits it is platform::CChildProgram::Start's.
std::unique_ptr<platform::CChildProgram> StartChild(const std::string& strProgram,
                                                    const std::vector<std::string>& vecArgs,
                                                    const platform::CChildProgram::Streams& rStreams,
                                                    const ChildLimits& rLimits, int& nError);

}  // namespace velmora_test
