#include "core/model/internal/file_hash.h"

#include <cstdio>
#include <memory>

#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace model_internal {

namespace {

constexpr size_t kReadSize = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};

}  // namespace

bool HashFileContent(const std::filesystem::path& path, CBWString& strHashOut, uint64_t& uSizeOut) {
  std::unique_ptr<std::FILE, FileCloser> spFile(std::fopen(path.c_str(), "rb"));
  if (!spFile) {
    BW_LOG_ERROR(VELMORA, "Unable to open '%s' for hashing.", path.c_str());
    return false;
  }
  // Reads go straight into the large buffer below; a stream buffer would only cost an
  // allocation and a stat per file.
  std::setvbuf(spFile.get(), nullptr, _IONBF, 0);
  thread_local std::unique_ptr<char[]> tlsBuffer(new char[kReadSize]);
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  uint64_t uSize = 0;
  size_t nRead = 0;
  while ((nRead = std::fread(tlsBuffer.get(), 1, kReadSize, spFile.get())) > 0) {
    if (BW_CALL_FAILED(hasher.ConsumeData(tlsBuffer.get(), nRead))) return false;
    uSize += nRead;
  }
  if (std::ferror(spFile.get())) {
    BW_LOG_ERROR(VELMORA, "Unable to read '%s' for hashing.", path.c_str());
    return false;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  strHashOut = hasher.GetHash();
  uSizeOut = uSize;
  return true;
}

}  // namespace model_internal
