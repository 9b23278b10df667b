/*
 * Maps one window of a file at a time through Boost's mapped_file, over a larger mapping that
 * later windows can reuse. Open prepares the file and records its size, CreateMap grows the file
 * if allowed and then maps it, and Close drops everything. The window fields describe what callers
 * see, while MemMapFileData describes the mapping behind it. Resizing requires that no window
 * exists, and the recorded size must follow the file because CreateMap checks its bounds against
 * it.
 */
#include "common/streams/mem_map_file.h"

#include <algorithm>
#include <boost/iostreams/device/mapped_file.hpp>
#include <exception>
#include <filesystem>
#include <fstream>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/file_resize.h"

namespace bio = boost::iostreams;

namespace {
constexpr uint64_t kLargePageSize = 2 * 1024 * 1024;
// Sequential 1 MiB reads starting on a 2 MiB boundary get eight windows from one mapping if the
// file is long enough.
constexpr uint64_t kMappingSpan = 8 * 1024 * 1024;
}  // namespace

// Defined here to keep Boost out of the header. Its presence in m_pFileData is also the test for
// an open file.
struct MemMapFileData {
  bio::mapped_file fileMapped;  // open only while a window exists
  bio::mapped_file::mapmode modeAccess = bio::mapped_file::readonly;
  uint64_t uiMappedOffset = 0;  // file offset of the mapping's first byte (it may start before the window)
};

CMemMapFile::CMemMapFile(const CBWString& rStrFilename, unsigned uiFlags) {
  if (rStrFilename.empty()) return;
  BW_CALL_FAILED(Open(rStrFilename, uiFlags));
}

CMemMapFile::~CMemMapFile() { BW_CALL_FAILED(Close()); }

bool CMemMapFile::Open(const CBWString& rStrFilename, unsigned uiFlags) {
  // A reopen must first release the old mapping and window, which belong to the previous file.
  if (IsOpen()) Close();
  m_pFileData = std::make_unique<MemMapFileData>();
  m_strFilename = rStrFilename;

  // Undoes a partial open so that IsOpen gives false; the stored filename stays.
  const auto fail = [this] {
    m_pFileData.reset();
    m_bWritable = false;
    m_uiFileSize = 0;
    return false;
  };

  if ((uiFlags & FLAG_WRITE) != 0) {
    m_pFileData->modeAccess = bio::mapped_file::readwrite;
    if ((uiFlags & FLAG_CREATE) != 0) {
      if (fs_exists(m_strFilename) && BW_CALL_FAILED(fs_remove(m_strFilename))) return fail();
      std::filesystem::path path;
      // Opening an output stream and closing it at once creates the empty file. Failure is not
      // tested here, because the existence check below catches a missing file.
      if (fs_to_path(m_strFilename, path)) std::ofstream(path).close();
    }
    m_bWritable = true;
  }

  if (BW_CHECK_FAILED(fs_exists(m_strFilename))) {
    BW_LOG_ERROR(BWCOMMON, "File '%s' doesn't exist for reading.", m_strFilename.c_str());
    return fail();
  }
  // The size must be known before the truncation, since ResizeFile compares against it and skips
  // the work when they match.
  m_uiFileSize = fs_file_size(m_strFilename);

  // Both bits are needed: flags 7 & 3 give 3 and cut the file, while FLAG_TRUNCATE alone gives 2
  // and is ignored.
  if ((uiFlags & (FLAG_WRITE | FLAG_TRUNCATE)) == (FLAG_WRITE | FLAG_TRUNCATE) && BW_CALL_FAILED(ResizeFile(0)))
    return fail();
  return true;
}

bool CMemMapFile::Close() {
  if (!IsOpen()) return true;
  DestroyMap();
  m_pFileData.reset();
  m_bWritable = false;
  ClearWindow();
  return true;
}

bool CMemMapFile::ResizeFile(uint64_t uiNewSize) {
  if (BW_CHECK_FAILED(IsOpen())) return false;
  // A resize under a live window could leave its addresses pointing past the end of the file, so
  // callers must call DestroyMap first.
  if (BW_CHECK_FAILED(!IsMapped())) return false;
  // An unchanged size succeeds at once, even for a file larger than MAX_RESIZE_SIZE.
  if (uiNewSize == m_uiFileSize) return true;
  if (m_pFileData->fileMapped.is_open()) m_pFileData->fileMapped.close();

  if (uiNewSize > MAX_RESIZE_SIZE) {
    BW_LOG_FAIL(BWCOMMON, "Trying to resize the file to an unsupported size: %llu (Max: %d)",
                static_cast<unsigned long long>(uiNewSize), static_cast<int>(MAX_RESIZE_SIZE));
    return false;
  }
  std::filesystem::path path;
  std::string strCause = "the path is not valid UTF-8 or holds a NUL byte";
  // A name that cannot become a path is treated as a file that cannot be opened, with the cause
  // preset above, so both cases share one report.
  const platform::EResizeFile eResult = fs_to_path(m_strFilename, path)
                                            ? platform::ResizeFile(path.native(), uiNewSize, strCause)
                                            : platform::EResizeFile::kCannotOpen;
  if (eResult != platform::EResizeFile::kResized) fs_set_last_error(strCause);
  if (eResult == platform::EResizeFile::kCannotOpen) {
    BW_LOG_FAIL(BWCOMMON, "Failed to open file '%s' for resizing (%s)", m_strFilename.c_str(), strCause.c_str());
    return false;
  }
  if (eResult == platform::EResizeFile::kCannotResize) {
    BW_REPORT(ReportCheckFailed, "ftruncate(fd, static_cast<off_t>(uiNewSize)) == 0");
    BW_LOG_FAIL(BWCOMMON, "Failed to resize '%s' to %llu bytes (%s)", m_strFilename.c_str(),
                static_cast<unsigned long long>(uiNewSize), strCause.c_str());
    return false;
  }
  // Recorded only after the file really changed, so a failed resize leaves the old size in force.
  m_uiFileSize = uiNewSize;
  return true;
}

bool CMemMapFile::Extend(uint64_t uiAmount) {
  if (BW_CALL_FAILED(ResizeFile(m_uiFileSize + uiAmount))) return false;
  return true;
}

void* CMemMapFile::CreateMap(uint64_t uiOffset, size_t mapSize, bool bExtend) {
  // Moving inside the current mapping costs no system call. Addresses from the previous window
  // stop being part of the valid window, even though the mapping remains.
  if (m_pFileData && mapSize > 0 && IsInCurMapping(uiOffset, mapSize)) return SetWindow(uiOffset, mapSize);
  // Done before anything can fail, so a null result leaves no window behind; it also meets
  // ResizeFile's demand for an unmapped file.
  DestroyMap();
  if (BW_IS_NULL(m_pFileData)) return nullptr;
  if (BW_CHECK_FAILED(mapSize > 0)) return nullptr;

  // A window may end exactly at the end of the file: offset 0 with size 4096 fits a 4096-byte file
  // without growth.
  if (uiOffset + mapSize > m_uiFileSize) {
    if (!m_bWritable || !bExtend) {
      BW_LOG_FAIL(BWCOMMON, "Offset %llu + map size %u goes beyond end of file of size %llu in %s",
                  static_cast<unsigned long long>(uiOffset), static_cast<unsigned>(mapSize),
                  static_cast<unsigned long long>(m_uiFileSize), m_strFilename.c_str());
      return nullptr;
    }
    if (BW_CALL_FAILED(ResizeFile(uiOffset + mapSize))) return nullptr;
  }

  // The mapping covers the window rounded out to whole large-page spans, at least
  // kMappingSpan long, within the file: the kernel can then map large page-cache folios
  // with one entry each (a bare 1 MiB window would split them into 4 KiB pages at several
  // times the cost), and the next windows usually fall inside it. Callers see only the window.
  const uint64_t uiAlignment = std::max<uint64_t>(bio::mapped_file::alignment(), kLargePageSize);
  // A mapping has to start at an aligned offset. For a 1 MiB window at 3 MiB, with 2 MiB
  // alignment, the mapping starts at 2 MiB.
  const uint64_t uiMapStart = uiOffset - uiOffset % uiAlignment;
  const uint64_t uiWindowEnd = uiOffset + mapSize;
  // In that example the window ends at 4 MiB and the minimum span reaches 10 MiB, so the mapping
  // runs from 2 to 10 MiB. A 5 MiB file cuts it to 2 to 5 MiB.
  const uint64_t uiSpanEnd =
      std::max((uiWindowEnd + kLargePageSize - 1) / kLargePageSize * kLargePageSize, uiMapStart + kMappingSpan);
  const uint64_t uiMapEnd = std::max(uiWindowEnd, std::min(uiSpanEnd, m_uiFileSize));
  std::filesystem::path path;
  std::string strCause;
  if (fs_to_path(m_strFilename, path)) {
    bio::mapped_file_params params(path.string());
    params.flags = m_pFileData->modeAccess;
    params.offset = static_cast<bio::stream_offset>(uiMapStart);
    params.length = static_cast<size_t>(uiMapEnd - uiMapStart);
    // Boost reports a failed mapping by throwing; catching it here keeps the contract of a null
    // result.
    try {
      m_pFileData->fileMapped.open(params);
    } catch (const std::exception& e) {
      // Reported below from the mapping's state, with the system's reason.
      strCause = e.what();
    }
  } else {
    strCause = "the path is not valid UTF-8 or holds a NUL byte";
  }
  if (BW_CHECK_FAILED(m_pFileData->fileMapped.is_open())) {
    BW_LOG_FAIL(BWCOMMON, "Failed to open '%s'.  modeAccess=%d (%s)", m_strFilename.c_str(),
                static_cast<int>(m_pFileData->modeAccess), strCause.c_str());
    return nullptr;
  }
  if (m_pFileData->fileMapped.flags() != m_pFileData->modeAccess || m_pFileData->fileMapped.const_data() == nullptr) {
    BW_LOG_FAIL(BWCOMMON, "Error mem-mapping file %s", m_strFilename.c_str());
    m_pFileData->fileMapped.close();
    return nullptr;
  }
  // Must be set before SetWindow, which subtracts it to find the window inside the mapping.
  m_pFileData->uiMappedOffset = uiMapStart;
  return SetWindow(uiOffset, mapSize);
}

// Reads m_pFileData without a check, so the caller must know the file is open. The end may
// coincide with the end of the mapping.
bool CMemMapFile::IsInCurMapping(uint64_t uiOffset, size_t count) const {
  if (!m_pFileData->fileMapped.is_open()) return false;
  const uint64_t uiMappedOffset = m_pFileData->uiMappedOffset;
  return uiOffset >= uiMappedOffset && uiOffset + count <= uiMappedOffset + m_pFileData->fileMapped.size();
}

void* CMemMapFile::SetWindow(uint64_t uiOffset, size_t mapSize) {
  m_uiMapOffset = uiOffset;
  m_sizeMap = mapSize;
  // A window at 3 MiB in a mapping that starts at 2 MiB begins 1 MiB past the mapped base. The
  // pointer is non-const in both modes, but writing through it is allowed only when the file was
  // opened writable.
  m_pvRawData = const_cast<char*>(m_pFileData->fileMapped.const_data()) + (uiOffset - m_pFileData->uiMappedOffset);
  return m_pvRawData;
}

bool CMemMapFile::DestroyMap() {
  if (m_pFileData && m_pFileData->fileMapped.is_open()) m_pFileData->fileMapped.close();
  ClearWindow();
  return true;
}

void* CMemMapFile::GetDataAtFileOffset(uint64_t uiFileOffset) {
  // A count of 0 tests a single position: for 50 bytes mapped at offset 100, offsets 100 to 149
  // pass and 150 is refused.
  if (BW_CHECK_FAILED(IsRangeInCurMap(uiFileOffset, 0))) return nullptr;
  return static_cast<char*>(m_pvRawData) + (uiFileOffset - m_uiMapOffset);
}

bool CMemMapFile::IsRangeInCurMap(uint64_t uiOffset, size_t count) const {
  if (!IsMapped()) return false;
  return uiOffset >= m_uiMapOffset && uiOffset + count < m_uiMapOffset + m_sizeMap;
}

// The null pointer is what makes IsMapped false, which in turn permits ResizeFile.
void CMemMapFile::ClearWindow() {
  m_uiMapOffset = 0;
  m_sizeMap = 0;
  m_pvRawData = nullptr;
}
