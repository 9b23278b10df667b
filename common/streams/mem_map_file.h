// CMemMapFile: one file and the single window of it that is currently memory-mapped.
//
// One thread at a time. The object owns its file handle data and its window; an address
// it returns is valid until the next CreateMap, DestroyMap, ResizeFile or Close.
// Mapping failures and impossible resizes are logged at level FAIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/text/bw_string.h"

struct MemMapFileData;

class CMemMapFile {
 public:
  // Open flags (bits of uiFlags); 0 opens an existing file for reading.
  static constexpr unsigned FLAG_WRITE = 1;     // map read-write
  static constexpr unsigned FLAG_TRUNCATE = 2;  // cut to size 0 after opening (with FLAG_WRITE)
  static constexpr unsigned FLAG_CREATE = 4;    // delete and create empty first (with FLAG_WRITE)
  static constexpr unsigned FLAG_WRITE_NEW_FILE = 7;
  // Files are created or resized only up to this size; reading has no limit.
  static constexpr uint64_t MAX_RESIZE_SIZE = 2147483647;

  // Opens the file unless the name is empty; a failed open leaves the object closed.
  explicit CMemMapFile(const CBWString& rStrFilename = CBWString(), unsigned uiFlags = 0);
  ~CMemMapFile();
  CMemMapFile(const CMemMapFile&) = delete;
  CMemMapFile& operator=(const CMemMapFile&) = delete;

  bool Open(const CBWString& rStrFilename, unsigned uiFlags = 0);
  // Unmaps any window and forgets the file; always true.
  bool Close();
  bool IsOpen() const { return m_pFileData != nullptr; }
  bool IsWritable() const { return m_bWritable; }
  bool IsMapped() const { return m_pvRawData != nullptr; }

  // Needs an open file without a window. Growing fills with zero bytes.
  bool ResizeFile(uint64_t uiNewSize);
  bool Extend(uint64_t uiAmount);

  // Replaces the window with one of mapSize bytes at uiOffset and returns the address of
  // the byte at uiOffset; with bExtend a writable file is grown to hold it. Null on failure.
  void* CreateMap(uint64_t uiOffset, size_t mapSize, bool bExtend = false);
  bool DestroyMap();
  // The address of a byte of the current window; null (with a report) outside it.
  void* GetDataAtFileOffset(uint64_t uiFileOffset);
  // True when a window exists and [uiOffset, uiOffset + count) ends strictly before its end.
  bool IsRangeInCurMap(uint64_t uiOffset, size_t count) const;

  uint64_t GetFileSize() const { return m_uiFileSize; }
  uint64_t GetMapOffset() const { return m_uiMapOffset; }
  size_t GetMapSize() const { return m_sizeMap; }
  const CBWString& GetFilename() const { return m_strFilename; }

 private:
  void ClearWindow();
  // True when [uiOffset, uiOffset + count) lies inside the mapping behind the current window.
  bool IsInCurMapping(uint64_t uiOffset, size_t count) const;
  void* SetWindow(uint64_t uiOffset, size_t mapSize);

  CBWString m_strFilename;
  bool m_bWritable = false;
  uint64_t m_uiFileSize = 0;
  uint64_t m_uiMapOffset = 0;
  size_t m_sizeMap = 0;
  void* m_pvRawData = nullptr;
  std::unique_ptr<MemMapFileData> m_pFileData;
};
