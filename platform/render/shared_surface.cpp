#include "platform/render/shared_surface.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/random_source.h"

namespace platform {

namespace {

// Rows start on 64-byte boundaries, which suits both copying and the GL rasteriser.
constexpr size_t kRowAlignment = 64;
constexpr int kCreateAttempts = 16;

size_t BytesPerRowFor(int32_t nWidth) {
  const size_t nTight = static_cast<size_t>(nWidth) * SharedSurface::kBytesPerElement;
  return (nTight + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

bool DrawNonZeroId(uint32_t& uId) {
  do {
    if (!FillRandomBytes(&uId, sizeof(uId))) return false;
  } while (uId == 0);
  return true;
}

// Whether the header describes a surface that lies wholly inside an object of nObjectBytes.
bool HeaderFits(const SharedSurface::Header& header, uint64_t nObjectBytes) {
  if (header.uMagic != SharedSurface::kMagic || header.uVersion != SharedSurface::kVersion) return false;
  if (header.uPixelFormat != SharedSurface::kPixelFormatBGRA) return false;
  if (header.uWidth < 1 || header.uHeight < 1) return false;
  if (header.uWidth > static_cast<uint32_t>(SharedSurface::kMaxSide) ||
      header.uHeight > static_cast<uint32_t>(SharedSurface::kMaxSide))
    return false;
  // All in 64 bits: at most 16384 * 2^32 plus the header, no overflow.
  if (uint64_t{header.uBytesPerRow} < uint64_t{header.uWidth} * SharedSurface::kBytesPerElement) return false;
  const uint64_t nNeeded = SharedSurface::kHeaderBytes + uint64_t{header.uHeight} * header.uBytesPerRow;
  return nNeeded <= nObjectBytes;
}

// Where the system keeps the POSIX shared-memory names of this machine.
constexpr const char* kSharedMemoryDir = "/dev/shm";
// The identifier's part of a name: eight hexadecimal digits.
constexpr size_t kIdDigits = 8;

// "velmora-surface-<uid>-": the start of this user's surface names, without the slash that
// shm_open wants in front and the directory does not list.
std::string UserNamePrefix() { return "velmora-surface-" + std::to_string(geteuid()) + "-"; }

// Whether the surface object named strName (with its leading '/') is this user's and was
// made by a process that no longer runs.
bool IsOrphan(const std::string& strName) {
  const int fd = shm_open(strName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  SharedSurface::Header header{};
  const bool bRead = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                     st.st_size >= static_cast<off_t>(SharedSurface::kHeaderBytes) &&
                     pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
  close(fd);
  // A header without its magic may still be in the making: only finished ones count.
  if (!bRead || header.uMagic != SharedSurface::kMagic || header.nCreatorPid <= 0) return false;
  if (header.nCreatorPid == static_cast<int32_t>(getpid())) return false;
  return kill(static_cast<pid_t>(header.nCreatorPid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int SharedSurface::RemoveOrphans() {
  DIR* pDir = opendir(kSharedMemoryDir);
  if (pDir == nullptr) return 0;
  const std::string strPrefix = UserNamePrefix();
  int nRemoved = 0;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string strEntry = pEntry->d_name;
    if (strEntry.size() != strPrefix.size() + kIdDigits || strEntry.compare(0, strPrefix.size(), strPrefix) != 0)
      continue;
    const std::string strName = "/" + strEntry;
    if (IsOrphan(strName) && shm_unlink(strName.c_str()) == 0) ++nRemoved;
  }
  closedir(pDir);
  return nRemoved;
}

std::string SharedSurface::ObjectName(uint32_t uId) {
  char szId[kIdDigits + 1];
  std::snprintf(szId, sizeof(szId), "%08x", static_cast<unsigned>(uId));
  // Appended piece by piece: GCC's optimiser warns falsely on "/" + a temporary string.
  std::string strName = "/";
  strName += UserNamePrefix();
  strName += szId;
  return strName;
}

std::unique_ptr<SharedSurface> SharedSurface::Create(int32_t nWidth, int32_t nHeight, int& nError) {
  if (nWidth < 1 || nHeight < 1 || nWidth > kMaxSide || nHeight > kMaxSide) {
    nError = EINVAL;
    return nullptr;
  }
  static std::once_flag s_onceOrphans;
  std::call_once(s_onceOrphans, [] { RemoveOrphans(); });
  const size_t nBytesPerRow = BytesPerRowFor(nWidth);
  const size_t nBytes = kHeaderBytes + nBytesPerRow * static_cast<size_t>(nHeight);
  uint32_t uId = 0;
  int fd = -1;
  std::string strName;
  for (int nAttempt = 0; nAttempt < kCreateAttempts && fd < 0; ++nAttempt) {
    if (!DrawNonZeroId(uId)) {
      nError = errno != 0 ? errno : EIO;
      return nullptr;
    }
    strName = ObjectName(uId);
    fd = shm_open(strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    nError = errno;
    return nullptr;
  }
  // The umask cannot widen 0600, but a name that outlives us must never be readable by others.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(nBytes)) != 0) {
    nError = errno;
    close(fd);
    shm_unlink(strName.c_str());
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) st = {};
  void* pMapping = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int nMapError = errno;
  close(fd);
  if (pMapping == MAP_FAILED) {
    nError = nMapError;
    shm_unlink(strName.c_str());
    return nullptr;
  }
  Header header{};
  header.uMagic = kMagic;
  header.uVersion = kVersion;
  header.uWidth = static_cast<uint32_t>(nWidth);
  header.uHeight = static_cast<uint32_t>(nHeight);
  header.uBytesPerRow = static_cast<uint32_t>(nBytesPerRow);
  header.uPixelFormat = kPixelFormatBGRA;
  header.nCreatorPid = static_cast<int32_t>(getpid());
  // The magic goes in last, so that a reader racing the creation sees no valid header early.
  Header written = header;
  written.uMagic = 0;
  std::memcpy(pMapping, &written, sizeof(written));
  std::atomic_ref<uint32_t>(static_cast<Header*>(pMapping)->uMagic).store(kMagic, std::memory_order_release);
  return std::unique_ptr<SharedSurface>(
      new SharedSurface(uId, true, pMapping, nBytes, header, ObjectIdentity{st.st_dev, st.st_ino}));
}

std::unique_ptr<SharedSurface> SharedSurface::Lookup(uint32_t uId, int& nError) {
  if (uId == 0) {
    nError = ENOENT;
    return nullptr;
  }
  const int fd = shm_open(ObjectName(uId).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    nError = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    nError = errno;
    close(fd);
    return nullptr;
  }
  // Only our own user's surfaces: the name could have been planted by anyone.
  if (st.st_uid != geteuid() || st.st_size < static_cast<off_t>(kHeaderBytes)) {
    nError = st.st_uid != geteuid() ? EPERM : EINVAL;
    close(fd);
    return nullptr;
  }
  // The header is read and checked once, before anything is mapped; the other side may
  // change it afterwards, so the checked copy is what counts.
  Header header;
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
      !HeaderFits(header, static_cast<uint64_t>(st.st_size))) {
    close(fd);
    nError = EINVAL;
    return nullptr;
  }
  // Only what the header describes is mapped, however large the object claims to be.
  const size_t nBytes = kHeaderBytes + static_cast<size_t>(header.uHeight) * header.uBytesPerRow;
  void* pMapping = mmap(nullptr, nBytes, PROT_READ, MAP_SHARED, fd, 0);
  const int nMapError = errno;
  close(fd);
  if (pMapping == MAP_FAILED) {
    nError = nMapError;
    return nullptr;
  }
  return std::unique_ptr<SharedSurface>(
      new SharedSurface(uId, false, pMapping, nBytes, header, ObjectIdentity{st.st_dev, st.st_ino}));
}

bool SharedSurface::IsAvailable() {
  static const bool bAvailable = [] {
    int nError = 0;
    return Create(1, 1, nError) != nullptr;
  }();
  return bAvailable;
}

SharedSurface::SharedSurface(uint32_t uId, bool bCreator, void* pMapping, size_t nMappingBytes, const Header& header,
                             const ObjectIdentity& identity)
    : m_uId(uId),
      m_bCreator(bCreator),
      m_pMapping(pMapping),
      m_nMappingBytes(nMappingBytes),
      m_pPixels(static_cast<uint8_t*>(pMapping) + kHeaderBytes),
      m_nWidth(static_cast<int32_t>(header.uWidth)),
      m_nHeight(static_cast<int32_t>(header.uHeight)),
      m_nBytesPerRow(header.uBytesPerRow),
      m_identity(identity) {}

bool SharedSurface::IsStillNamed() const {
  const int fd = shm_open(ObjectName(m_uId).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool bSame = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == m_identity.uDevice &&
                     static_cast<uint64_t>(st.st_ino) == m_identity.uInode;
  close(fd);
  return bSame;
}

SharedSurface::~SharedSurface() {
  munmap(m_pMapping, m_nMappingBytes);
  if (m_bCreator) shm_unlink(ObjectName(m_uId).c_str());
}

uint64_t SharedSurface::GetFrameCounter() const {
  auto* pHeader = static_cast<Header*>(m_pMapping);
  return std::atomic_ref<uint64_t>(pHeader->uFrameCounter).load(std::memory_order_acquire);
}

void SharedSurface::IncrementFrameCounter() {
  // A read-only mapping cannot count; only the writing side finishes frames.
  if (!m_bCreator) return;
  auto* pHeader = static_cast<Header*>(m_pMapping);
  std::atomic_ref<uint64_t>(pHeader->uFrameCounter).fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace platform
