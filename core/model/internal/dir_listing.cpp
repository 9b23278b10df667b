#include "core/model/internal/dir_listing.h"

namespace model_internal {

bool WouldLoop(const std::filesystem::path& folder, const FolderChain& chain, std::filesystem::path& realOut) {
  std::error_code ec;
  realOut = std::filesystem::canonical(folder, ec);
  // A folder whose real path cannot be had cannot be walked safely either.
  if (ec) return true;
  return chain.count(realOut) != 0;
}

}  // namespace model_internal
