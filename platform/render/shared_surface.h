// Pixel surfaces shared between the processes of one user, found by a 32-bit identifier:
// the stand-in for global IOSurfaces. Each surface is a POSIX shared-memory object named
// "/velmora-surface-<uid>-<id in hex>" (mode 0600) holding a header (magic, version, width,
// height, bytes per row, pixel format BGRA, creator pid, frame counter) and then the
// pixels, 4 bytes per element, row 0 first.
//
// The creator maps the object for writing and removes its name when the surface is
// released (the names a killed creator left are cleared by the next process that creates
// a surface); a process that looks a surface up maps it read-only and keeps the pixels until
// it releases its own reference, also when the creator has gone. Looking up validates the
// header against the object's real size before any pixel is read, so a hostile or broken
// header cannot make a reader run past the mapping.
//
// One object is used by one thread at a time; different objects (also of the same surface)
// are independent. Any process may read the frame counter; the creator bumps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class SharedSurface {
 public:
  // 'VLSF' and the layout version of the header below.
  static constexpr uint32_t kMagic = 0x46534c56u;
  static constexpr uint32_t kVersion = 1;
  // 'BGRA' as bytes in memory: blue, green, red, alpha.
  static constexpr uint32_t kPixelFormatBGRA = 0x41524742u;
  static constexpr size_t kHeaderBytes = 64;
  static constexpr int32_t kBytesPerElement = 4;
  // Sides above this are refused, so that every byte count fits comfortably in 64 bits.
  static constexpr int32_t kMaxSide = 16384;

  // The header as it lies at the start of the object.
  struct Header {
    uint32_t uMagic;
    uint32_t uVersion;
    uint32_t uWidth;
    uint32_t uHeight;
    uint32_t uBytesPerRow;
    uint32_t uPixelFormat;
    int32_t nCreatorPid;
    uint32_t uReserved;
    uint64_t uFrameCounter;  // accessed atomically
    uint8_t aPadding[24];
  };
  static_assert(sizeof(Header) == kHeaderBytes, "the header is part of the shared format");

  // A new surface of width x height (each 1 to kMaxSide) with a random non-zero identifier
  // that no other surface of this user has, its pixels all zero. Null with the system
  // error in nError (EINVAL for a bad size).
  static std::unique_ptr<SharedSurface> Create(int32_t nWidth, int32_t nHeight, int& nError);
  // The surface with that identifier, mapped read-only; null (with the reason in nError)
  // when there is none, when it belongs to another user or when its header does not
  // describe a surface that fits in the object (EINVAL).
  static std::unique_ptr<SharedSurface> Lookup(uint32_t uId, int& nError);

  // Removes the names of this user's surfaces whose creator process has ended without
  // releasing them (killed, crashed); their readers keep what they mapped. The first Create
  // of a process does this once. Returns how many names were removed.
  static int RemoveOrphans();
  // Whether shared memory can be used here at all: tried once per process.
  static bool IsAvailable();
  // The shared-memory name of an identifier for this user.
  static std::string ObjectName(uint32_t uId);

  ~SharedSurface();
  SharedSurface(const SharedSurface&) = delete;
  SharedSurface& operator=(const SharedSurface&) = delete;

  uint32_t GetId() const { return m_uId; }
  int32_t GetWidth() const { return m_nWidth; }
  int32_t GetHeight() const { return m_nHeight; }
  size_t GetBytesPerRow() const { return m_nBytesPerRow; }
  bool IsCreator() const { return m_bCreator; }
  // The first pixel row; writable only for the creator.
  uint8_t* GetBaseAddress() const { return m_pPixels; }
  // Whether the identifier still names this very object: false once the creator released
  // it (also when another surface has taken the identifier since).
  bool IsStillNamed() const;

  // Counts finished frames: the creator (or whoever draws) bumps it after each frame.
  uint64_t GetFrameCounter() const;
  void IncrementFrameCounter();

 private:
  // Which object the name led to when this one was made.
  struct ObjectIdentity {
    uint64_t uDevice;
    uint64_t uInode;
  };

  SharedSurface(uint32_t uId, bool bCreator, void* pMapping, size_t nMappingBytes, const Header& header,
                const ObjectIdentity& identity);

  uint32_t m_uId;
  bool m_bCreator;
  void* m_pMapping;
  size_t m_nMappingBytes;
  uint8_t* m_pPixels;
  int32_t m_nWidth;
  int32_t m_nHeight;
  size_t m_nBytesPerRow;
  ObjectIdentity m_identity;
};

}  // namespace platform
