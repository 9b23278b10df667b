// Starting another program without waiting for it. The child gets argument 0 = the full
// path plus the given arguments, the caller's environment and standard streams, and no
// other descriptor. A thread of ours collects each child when it ends, so none is left
// behind as a zombie; the caller neither waits for nor tracks it.
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class LaunchResult {
  kStarted,     // the child runs the program
  kExecFailed,  // the child was made but could not run the program; it exited with 127
  kFailed,      // no child was made; nError holds the system error
};

// Thread-safe. Nothing is logged, neither here nor in the child.
LaunchResult LaunchDetached(const std::string& strPath, const std::vector<std::string>& vecArgs, int& nError);

}  // namespace platform
