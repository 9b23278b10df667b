// A fingerprint of a file's bytes, for telling bytes written in place where the file's times
// cannot: a file system that keeps whole seconds (ext3, ext4 with 128-byte inodes) leaves a
// file's size and times as they were after a write of the same size within the same second
// (platform::HasWholeSecondTimes). 64 bits mixed under a key drawn once per process from the
// system's random source, so that no bytes can be chosen to match another file's on purpose;
// a fingerprint therefore means nothing to another process and is never recorded on disk, and
// it is no hash of the content (that is the chunk list's SHA-256). A BytesFingerprint is used
// by one thread at a time; the functions are stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class BytesFingerprint {
 public:
  BytesFingerprint();
  // Takes in the next bytes; the value does not depend on how the bytes are cut into pieces.
  void Add(const void* pBytes, size_t nBytes);
  // The fingerprint of all the bytes taken in so far.
  uint64_t Value() const;

 private:
  static constexpr size_t kStripe = 32;
  void AddStripe(const unsigned char* pStripe);

  uint64_t m_aLanes[4];
  unsigned char m_aPending[kStripe];
  size_t m_nPending = 0;
  uint64_t m_uTotal = 0;
};

// The fingerprint of every byte of the file open as fd, from its start (read at offsets: the
// descriptor's own offset is not moved). False with the system error in nError.
bool FingerprintOpenFile(int fd, uint64_t& ruOut, int& nError);

}  // namespace platform
