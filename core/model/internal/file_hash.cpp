/*
 * Computes the SHA-256 and byte count of a file in bounded pieces. The two entry points that take
 * a path or a held folder open the file and pass it to HashOpenFile, which wraps its reads for the
 * HashReads loop. Stopping and failing both come back as false, so those two ask fnGoOn once more
 * to decide whether to log.
 */
#include "core/model/internal/file_hash.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/bytes_fingerprint.h"
#include "platform/file_below_folder.h"
#include "platform/regular_file_open.h"

namespace model_internal {

namespace {

constexpr size_t kReadSize = 256 * 1024;

// Hashes what fnRead(buffer, room, read) gives until it reads nothing, each piece also taken
// into pBytes when given; false when it fails or fnGoOn (when given) says to stop before a
// read.
template <class ReadFn>
bool HashReads(ReadFn fnRead, CBWString& strHashOut, uint64_t& uSizeOut, const std::function<bool()>& fnGoOn,
               platform::BytesFingerprint* pBytes) {
  // Allocated once per thread and reused for each file, so parallel hashing shares no buffer and
  // many small files cost no repeated allocation.
  thread_local std::unique_ptr<char[]> tlsBuffer(new char[kReadSize]);
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  uint64_t uSize = 0;
  size_t nRead = 0;
  for (;;) {
    if (fnGoOn && !fnGoOn()) return false;
    if (!fnRead(tlsBuffer.get(), kReadSize, nRead)) return false;
    // A read of zero bytes is the end of the file. 600 KiB read in full pieces comes as 262144,
    // 262144 and 90112 bytes, then 0, for a size of 614400; an empty file succeeds with size 0.
    if (nRead == 0) break;
    if (BW_CALL_FAILED(hasher.ConsumeData(tlsBuffer.get(), nRead))) return false;
    if (pBytes != nullptr) pBytes->Add(tlsBuffer.get(), nRead);
    uSize += nRead;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  // The outputs are set only here, so a failed or stopped run leaves them as they were.
  strHashOut = hasher.GetHash();
  uSizeOut = uSize;
  return true;
}

}  // namespace

bool HashFileContent(const std::filesystem::path& path, CBWString& strHashOut, uint64_t& uSizeOut,
                     const std::function<bool()>& fnGoOn) {
  // Never waiting: a named pipe put at a layer's file is refused, not waited on.
  platform::ReadOnlyFile objFile;
  int nError = 0;
  if (!objFile.OpenPath(path.native(), nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to open '%s' for hashing: %s", path.c_str(), platform::WhyNotOpened(nError));
    return false;
  }
  const bool bHashed = HashOpenFile(objFile, strHashOut, uSizeOut, fnGoOn);
  // A stop is told from a failure only by asking again: fnGoOn has to keep answering false once it
  // has done so, or the stop is logged as a read error.
  if (!bHashed && !(fnGoOn && !fnGoOn())) BW_LOG_ERROR(VELMORA, "Unable to read '%s' for hashing.", path.c_str());
  return bHashed;
}

namespace {

const char* WhyNotOpenedBelow(int nError) {
  if (nError == ELOOP) return "a symbolic link is on its way";
  if (nError == EXDEV) return "its path leaves the folder";
  return platform::WhyNotOpened(nError);
}

}  // namespace

bool HashFileBelow(const platform::HeldFolder& rFolder, const std::string& strRelPath,
                   const std::filesystem::path& named, CBWString& strHashOut, uint64_t& uSizeOut,
                   const std::function<bool()>& fnGoOn) {
  platform::ReadOnlyFile objFile;
  int nError = 0;
  if (!objFile.OpenBelow(rFolder, strRelPath, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to open '%s' for hashing: %s", named.c_str(), WhyNotOpenedBelow(nError));
    return false;
  }
  const bool bHashed = HashOpenFile(objFile, strHashOut, uSizeOut, fnGoOn);
  if (!bHashed && !(fnGoOn && !fnGoOn())) BW_LOG_ERROR(VELMORA, "Unable to read '%s' for hashing.", named.c_str());
  return bHashed;
}

bool HashOpenFile(platform::ReadOnlyFile& rFile, CBWString& strHashOut, uint64_t& uSizeOut,
                  const std::function<bool()>& fnGoOn, platform::BytesFingerprint* pBytes) {
  int nError = 0;
  // HashReads returns only a bool, so the lambda keeps the read's error code in nError for the
  // message below.
  const bool bHashed = HashReads([&rFile, &nError](char* pBuffer, size_t nRoom,
                                                   size_t& nRead) { return rFile.Read(pBuffer, nRoom, nRead, nError); },
                                 strHashOut, uSizeOut, fnGoOn, pBytes);
  if (!bHashed && nError != 0) BW_LOG_ERROR(VELMORA, "Unable to read a file for hashing. (%s)", std::strerror(nError));
  return bHashed;
}

}  // namespace model_internal
