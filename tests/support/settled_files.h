// Waiting until the files below a folder are settled (platform::ReadFileIdentity): their
// newest change time lies further back than a look's clock tick, so that a look remembers
// their hashes and any later write shows in their identity. Any thread.
#pragma once

#include <chrono>
#include <filesystem>

namespace velmora_test {

// True once every regular file below folder is settled; false when bound (a quiet machine's
// figure, through HangBound) passes first.
bool WaitUntilSettled(const std::filesystem::path& folder,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

}  // namespace velmora_test
