/*
 * Mixes a run of bytes into 64 bits under a key shared by the whole process. The constructor seeds
 * four lanes from that key, Add cuts the input into 32-byte stripes that AddStripe spreads over
 * the lanes, and Value folds the total, the lanes and the unfinished stripe together.
 * FingerprintOpenFile feeds a file through the same path piece by piece.
 */
#include "platform/bytes_fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/random_source.h"

namespace platform {

namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kPrime3 = 0x165667b19e3779f9ull;
constexpr size_t kReadSize = 256 * 1024;

// nBits must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
uint64_t RotateLeft(uint64_t u, int nBits) { return (u << nBits) | (u >> (64 - nBits)); }

// memcpy allows any alignment. The word takes the host's byte order, which is enough for a value
// that stays in this process.
uint64_t WordAt(const unsigned char* p) {
  uint64_t u = 0;
  std::memcpy(&u, p, sizeof(u));
  return u;
}

uint64_t Round(uint64_t uLane, uint64_t uWord) { return RotateLeft(uLane + uWord * kPrime2, 31) * kPrime1; }

// splitmix64's finalizer.
uint64_t Mix(uint64_t u) {
  u = (u ^ (u >> 30)) * 0xbf58476d1ce4e5b9ull;
  u = (u ^ (u >> 27)) * 0x94d049bb133111ebull;
  return u ^ (u >> 31);
}

// Drawn once; where the system gives no random bytes, a fixed key still tells bytes that
// change by chance.
uint64_t ProcessKey() {
  static const uint64_t uKey = [] {
    uint64_t u = 0;
    return FillRandomBytes(&u, sizeof(u)) ? u : kPrime3;
  }();
  return uKey;
}

}  // namespace

BytesFingerprint::BytesFingerprint() {
  const uint64_t uKey = ProcessKey();
  for (int n = 0; n < 4; ++n) m_aLanes[n] = Mix(uKey + static_cast<uint64_t>(n) * kPrime3);
}

void BytesFingerprint::AddStripe(const unsigned char* pStripe) {
  for (int n = 0; n < 4; ++n) m_aLanes[n] = Round(m_aLanes[n], WordAt(pStripe + 8 * n));
}

void BytesFingerprint::Add(const void* pBytes, size_t nBytes) {
  const auto* p = static_cast<const unsigned char*>(pBytes);
  m_uTotal += nBytes;
  // Fills the stripe begun earlier first. With 20 bytes pending and 50 arriving, 12 complete it,
  // the loop takes 32 of the other 38, and 6 stay pending.
  if (m_nPending > 0) {
    const size_t nTake = std::min(nBytes, kStripe - m_nPending);
    std::memcpy(m_aPending + m_nPending, p, nTake);
    m_nPending += nTake;
    p += nTake;
    nBytes -= nTake;
    // Going on from here would let the tail copy below reset m_nPending and lose the bytes
    // gathered so far.
    if (m_nPending < kStripe) return;
    AddStripe(m_aPending);
    m_nPending = 0;
  }
  for (; nBytes >= kStripe; p += kStripe, nBytes -= kStripe) AddStripe(p);
  std::memcpy(m_aPending, p, nBytes);
  m_nPending = nBytes;
}

uint64_t BytesFingerprint::Value() const {
  uint64_t u = m_uTotal * kPrime1;
  for (int n = 0; n < 4; ++n) u = Mix(u ^ m_aLanes[n]);
  // The last bytes, a word at a time, the final one padded with zeros (the total tells its
  // length).
  for (size_t nAt = 0; nAt < m_nPending; nAt += 8) {
    unsigned char aWord[8] = {};
    // With 13 bytes pending, the first word holds 8 and the second holds 5 and three zeros.
    std::memcpy(aWord, m_aPending + nAt, std::min<size_t>(8, m_nPending - nAt));
    u = Mix(u ^ Round(ProcessKey(), WordAt(aWord)));
  }
  return u;
}

bool FingerprintOpenFile(int fd, uint64_t& ruOut, int& nError) {
  thread_local std::unique_ptr<unsigned char[]> tlsBuffer(new unsigned char[kReadSize]);
  BytesFingerprint objBytes;
  off_t nAt = 0;
  for (;;) {
    const ssize_t nGot = pread(fd, tlsBuffer.get(), kReadSize, nAt);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) {
      nError = errno;
      return false;
    }
    if (nGot == 0) break;
    objBytes.Add(tlsBuffer.get(), static_cast<size_t>(nGot));
    // Advances by what was read, so a short read loses nothing; only a read of 0 ends the file.
    nAt += nGot;
  }
  ruOut = objBytes.Value();
  return true;
}

}  // namespace platform
