/*
 * Creates a uniquely named folder under the system's temporary folder and reports any failure as
 * an empty optional.
 */
#include "platform/scratch_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace platform {

std::optional<std::string> MakeScratchFolder(const std::string& strPrefix) {
  // A slash would make the prefix name a path through other folders.
  if (strPrefix.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string strTemplate = (temp / (strPrefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so strTemplate then holds the real path.
  if (mkdtemp(strTemplate.data()) == nullptr) return std::nullopt;
  return strTemplate;
}

}  // namespace platform
