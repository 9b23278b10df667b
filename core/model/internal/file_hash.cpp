#include "core/model/internal/file_hash.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/file_below_folder.h"

namespace model_internal {

namespace {

constexpr size_t kReadSize = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};

// Hashes what fnRead(buffer, room, read) gives until it reads nothing; false when it fails
// or fnGoOn (when given) says to stop before a read.
template <class ReadFn>
bool HashReads(ReadFn fnRead, CBWString& strHashOut, uint64_t& uSizeOut, const std::function<bool()>& fnGoOn = {}) {
  thread_local std::unique_ptr<char[]> tlsBuffer(new char[kReadSize]);
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  uint64_t uSize = 0;
  size_t nRead = 0;
  for (;;) {
    if (fnGoOn && !fnGoOn()) return false;
    if (!fnRead(tlsBuffer.get(), kReadSize, nRead)) return false;
    if (nRead == 0) break;
    if (BW_CALL_FAILED(hasher.ConsumeData(tlsBuffer.get(), nRead))) return false;
    uSize += nRead;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  strHashOut = hasher.GetHash();
  uSizeOut = uSize;
  return true;
}

}  // namespace

bool HashFileContent(const std::filesystem::path& path, CBWString& strHashOut, uint64_t& uSizeOut,
                     const std::function<bool()>& fnGoOn) {
  std::unique_ptr<std::FILE, FileCloser> spFile(std::fopen(path.c_str(), "rb"));
  if (!spFile) {
    BW_LOG_ERROR(VELMORA, "Unable to open '%s' for hashing.", path.c_str());
    return false;
  }
  // Reads go straight into the large buffer; a stream buffer would only cost an allocation
  // and a stat per file.
  std::setvbuf(spFile.get(), nullptr, _IONBF, 0);
  std::FILE* pFile = spFile.get();
  const bool bHashed = HashReads(
      [pFile](char* pBuffer, size_t nRoom, size_t& nRead) {
        nRead = std::fread(pBuffer, 1, nRoom, pFile);
        return !std::ferror(pFile);
      },
      strHashOut, uSizeOut, fnGoOn);
  if (!bHashed && !(fnGoOn && !fnGoOn())) BW_LOG_ERROR(VELMORA, "Unable to read '%s' for hashing.", path.c_str());
  return bHashed;
}

bool HashOpenFile(platform::ReadOnlyFile& rFile, CBWString& strHashOut, uint64_t& uSizeOut) {
  int nError = 0;
  const bool bHashed = HashReads([&rFile, &nError](char* pBuffer, size_t nRoom,
                                                   size_t& nRead) { return rFile.Read(pBuffer, nRoom, nRead, nError); },
                                 strHashOut, uSizeOut);
  if (!bHashed && nError != 0) BW_LOG_ERROR(VELMORA, "Unable to read a file for hashing. (%s)", std::strerror(nError));
  return bHashed;
}

}  // namespace model_internal
