/*
 * Walks the whole folder again in each round until a single walk finds no unsettled file, so a
 * file written between two rounds counts too.
 */
#include "tests/support/settled_files.h"

#include <thread>

#include "platform/file_identity.h"
#include "tests/support/hang_bound.h"

namespace fs = std::filesystem;

namespace velmora_test {

bool WaitUntilSettled(const fs::path& folder, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + HangBound(bound);
  for (;;) {
    bool bSettled = true;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      platform::FileIdentity objIdentity;
      bool bFileSettled = false;
      // A file whose identity cannot be read does not hold up the wait, and a folder without files
      // is settled at once.
      if (entry.is_regular_file() && platform::ReadFileIdentity(entry.path(), objIdentity, bFileSettled))
        bSettled = bSettled && bFileSettled;
    }
    if (bSettled) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    // A tick of the clock is what is waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velmora_test
