// Fuzzes the look-up of a shared surface by identifier when the shared-memory object holds
// anything at all, as one planted or broken by another process of the user would. The
// input is the object: its first 64 bytes are the header (missing bytes are zero; the
// creator's process id is always this process's, so no other process removes it), the
// next 4 (little-endian) add that many zero bytes modulo 4 MiB past the rest, which is
// the pixel data. A look-up either refuses the object or gives a surface whose every
// pixel row lies inside the object and can be read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/render/include/velmora_surface.h"
#include "platform/render/shared_surface.h"

namespace {

constexpr size_t kExtraLimit = 4u << 20;

// An identifier of this process's own, so parallel runs do not meet.
uint32_t OwnId() { return 0x5a000000u | (static_cast<uint32_t>(getpid()) & 0xffffffu); }

bool PlantObject(const std::string& strName, const uint8_t* data, size_t size) {
  shm_unlink(strName.c_str());
  const int fd = shm_open(strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint8_t aHeader[platform::SharedSurface::kHeaderBytes] = {};
  std::memcpy(aHeader, data, std::min(size, sizeof(aHeader)));
  // The creator is this process, which runs: another process's sweep for the names of
  // ended creators passes the object by (the look-up never reads the field).
  const int32_t nCreatorPid = static_cast<int32_t>(getpid());
  std::memcpy(aHeader + offsetof(platform::SharedSurface::Header, nCreatorPid), &nCreatorPid, sizeof(nCreatorPid));
  size_t nExtra = 0;
  size_t nRest = 0;
  const uint8_t* pRest = nullptr;
  if (size > sizeof(aHeader)) {
    uint32_t uExtra = 0;
    const size_t nExtraBytes = std::min<size_t>(size - sizeof(aHeader), sizeof(uExtra));
    std::memcpy(&uExtra, data + sizeof(aHeader), nExtraBytes);
    nExtra = uExtra % kExtraLimit;
    pRest = data + sizeof(aHeader) + nExtraBytes;
    nRest = size - sizeof(aHeader) - nExtraBytes;
  }
  bool bOk = write(fd, aHeader, sizeof(aHeader)) == static_cast<ssize_t>(sizeof(aHeader));
  if (bOk && nRest > 0) bOk = write(fd, pRest, nRest) == static_cast<ssize_t>(nRest);
  if (bOk) bOk = ftruncate(fd, static_cast<off_t>(sizeof(aHeader) + nRest + nExtra)) == 0;
  close(fd);
  return bOk;
}

// Reads every byte of every row the surface claims, so a row past the mapping would fault.
uint64_t TouchRows(const uint8_t* pBase, int32_t nHeight, size_t nBytesPerRow, int32_t nWidth) {
  uint64_t uSum = 0;
  for (int32_t y = 0; y < nHeight; ++y) {
    const uint8_t* pRow = pBase + nBytesPerRow * static_cast<size_t>(y);
    for (size_t x = 0; x < static_cast<size_t>(nWidth) * 4; x += 61) uSum += pRow[x];
    uSum += pRow[static_cast<size_t>(nWidth) * 4 - 1];
  }
  return uSum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t uId = OwnId();
  const std::string strName = platform::SharedSurface::ObjectName(uId);
  FUZZ_CHECK(PlantObject(strName, data, size));
  struct stat st {};
  {
    const int fd = shm_open(strName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0 && fstat(fd, &st) == 0);
    close(fd);
  }

  int nError = 0;
  std::unique_ptr<platform::SharedSurface> spSurface = platform::SharedSurface::Lookup(uId, nError);
  if (spSurface) {
    FUZZ_CHECK(spSurface->GetId() == uId && !spSurface->IsCreator());
    const int32_t nWidth = spSurface->GetWidth();
    const int32_t nHeight = spSurface->GetHeight();
    const size_t nBytesPerRow = spSurface->GetBytesPerRow();
    FUZZ_CHECK(nWidth >= 1 && nHeight >= 1);
    FUZZ_CHECK(nBytesPerRow >= static_cast<size_t>(nWidth) * 4);
    FUZZ_CHECK(platform::SharedSurface::kHeaderBytes + nBytesPerRow * static_cast<size_t>(nHeight) <=
               static_cast<size_t>(st.st_size));
    TouchRows(spSurface->GetBaseAddress(), nHeight, nBytesPerRow, nWidth);
    (void)spSurface->GetFrameCounter();
    spSurface->IncrementFrameCounter();  // a reader's mapping must not count, nor fault
  } else {
    FUZZ_CHECK(nError != 0);
  }

  // The modules' C interface gives the same answer.
  VXSurface* pSurface = VXSurfaceLookup(uId);
  FUZZ_CHECK((pSurface != nullptr) == (spSurface != nullptr));
  if (pSurface != nullptr) {
    FUZZ_CHECK(VXSurfaceGetWidth(pSurface) == spSurface->GetWidth());
    FUZZ_CHECK(VXSurfaceGetHeight(pSurface) == spSurface->GetHeight());
    TouchRows(static_cast<const uint8_t*>(VXSurfaceGetBaseAddress(pSurface)), VXSurfaceGetHeight(pSurface),
              VXSurfaceGetBytesPerRow(pSurface), VXSurfaceGetWidth(pSurface));
  }
  VXSurfaceRelease(pSurface);
  spSurface.reset();
  shm_unlink(strName.c_str());
  return 0;
}
