#include "core/model/chunk_archive_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/compression/zlib_decompressor.h"
#include "common/fs/bw_fs.h"
#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/data_producer.h"
#include "common/streams/mem_map_file_stream.h"
#include "core/model/change_progress.h"
#include "core/model/content_path.h"
#include "platform/file_below_folder.h"
#include "platform/folder_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyStep = 256 * 1024;
// How much of an archive the inflater is given at a time. An archive held open is read
// through a buffer of this size on each disk lane: one far under the allocator's threshold
// for a mapping of its own (128 KiB), since a freed buffer above it raises that threshold and
// the next ones then stay resident in each lane's heap (a buffer of 1 MiB per archive cost
// the service a fifth of its peak memory in an update).
constexpr size_t kArchiveInputStep = 64 * 1024;

enum class HeaderResult { RECORD, END, FAILED };

// The path length that starts a record, or the clean end of the archive when the stream
// ends exactly here (the decompressor notices the end only when asked for more).
HeaderResult ReadPathLength(CZlibDecompressor& decompressor, unsigned uRecord, uint16_t& nPathSize) {
  uint8_t bytes[2] = {0, 0};
  size_t count = 0;
  if (decompressor.HasMoreDataToProduce()) {
    count = sizeof(bytes);
    if (!decompressor.ProduceData(bytes, &count)) {
      BW_LOG_ERROR(VELMORA, "chunk archive record %u: the compressed stream is cut short or corrupt", uRecord);
      return HeaderResult::FAILED;
    }
  }
  // An archive without any record is not a chunk archive.
  if (count == 0 && !decompressor.HasMoreDataToProduce() && uRecord > 0) return HeaderResult::END;
  if (count != sizeof(bytes)) {
    BW_REPORT(ReportCheckFailed, "decompressor.ProduceValue<uint16_t>(nPathSize)");
    BW_LOG_ERROR(VELMORA, "chunk archive record %u: path length cut short (%u of 2 bytes)", uRecord,
                 static_cast<unsigned>(count));
    return HeaderResult::FAILED;
  }
  nPathSize = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return HeaderResult::RECORD;
}

// The record's path in its normal form (NormalizeRelativeContentPath), the name the file is
// written under and listed by. A path with a NUL or invalid UTF-8 is refused rather than
// cut short, since a shortened path could name another file; one that names the
// destination itself names no file.
bool ReadPath(CZlibDecompressor& decompressor, unsigned uRecord, uint16_t nPathSize, CBWString& strNormalOut) {
  std::vector<char> vecBytes(nPathSize);
  size_t count = nPathSize;
  if (nPathSize > 0 && (!decompressor.ProduceData(vecBytes.data(), &count) || count != nPathSize)) {
    BW_REPORT(ReportCheckFailed, "decompressor.ProduceUTF8String(strPathFromArchive, nPathSize)");
    BW_LOG_ERROR(VELMORA, "chunk archive record %u: path cut short", uRecord);
    return false;
  }
  const CBWString strPath(vecBytes.data(), vecBytes.size());
  CBWString strWhy;
  if (NormalizeRelativeContentPath(strPath, strNormalOut, &strWhy, {.bAllowFolderItself = false})) return true;
  BW_LOG_ERROR(VELMORA, "chunk archive record %u: refusing path '%s': %s", uRecord, strPath.c_str(), strWhy.c_str());
  return false;
}

void NoteWriteError(CBWString* pStrWriteError, const char* szWhy) {
  if (pStrWriteError != nullptr) *pStrWriteError = CBWString(szWhy);
}

// The record's new file, made exclusively in its folder, each folder on the way made and
// held without following a link: a name that is (or becomes) a link in the destination never
// leads the write elsewhere. A file already under the name is removed first rather than
// written through, so that another link to it keeps its bytes. A file where the record needs
// a folder, or a folder where it needs a file, is the archive's fault (logged, with nothing
// in pStrWriteError); any other failure is this machine's, a link on the way too: records
// make none, so someone else put it there.
bool CreateRecordFile(platform::FolderWriter& rWriter, const CBWString& rStrPath, unsigned uRecord, int& rFd,
                      CBWString* pStrWriteError) {
  int nError = 0;
  if (rWriter.CreateFile(std::string(rStrPath.GetUTF8()), true, rFd, nError)) return true;
  if (nError == ENOTDIR || nError == EISDIR) {
    BW_LOG_ERROR(VELMORA, "chunk archive record %u: '%s' meets a file where a folder is, or a folder where a file is",
                 uRecord, rStrPath.c_str());
    return false;
  }
  if (nError == ELOOP || nError == ESTALE) {
    BW_LOG_ERROR(VELMORA, "chunk archive record %u: '%s' goes through a link, or a folder no longer the one made (%s)",
                 uRecord, rStrPath.c_str(), std::strerror(nError));
    NoteWriteError(pStrWriteError, "a folder of the new content was swapped for a link or another folder");
    return false;
  }
  BW_LOG_ERROR(VELMORA, "chunk archive record %u: unable to create '%s' for writing. (%s)", uRecord, rStrPath.c_str(),
               std::strerror(nError));
  NoteWriteError(pStrWriteError, std::strerror(nError));
  return false;
}

// The known hash of the file at the normal path when it is one of the kept files, already
// in place, else null: it is written from the archive.
const CBWString* KeptHashOf(const CChunkArchiveReader::KeptFiles* pKept, const CBWString& rStrPath) {
  if (pKept == nullptr) return nullptr;
  const auto it = pKept->mapHashes.find(std::string(rStrPath.data(), rStrPath.size()));
  return it == pKept->mapHashes.end() ? nullptr : &it->second;
}

// The reason a write error gives when fnGoOn stops the unpacking.
constexpr const char* kEnding = "the service is ending";

// Whether fnGoOn, when given, says to stop; then pStrWriteError says why.
bool IsStopped(const CChunk::GoOn& fnGoOn, CBWString* pStrWriteError) {
  if (!fnGoOn || fnGoOn()) return false;
  if (pStrWriteError != nullptr) *pStrWriteError = kEnding;
  return true;
}

// Reads the next uSize bytes of the producer without keeping them; false when it ends first
// or fnGoOn stops it (pStrWriteError then says so).
bool PassOver(CDataProducer* pProducer, uint64_t uSize, const CChunk::GoOn& fnGoOn, CBWString* pStrWriteError) {
  thread_local std::unique_ptr<char[]> tlsBuffer(new char[kCopyStep]);
  while (uSize > 0) {
    if (IsStopped(fnGoOn, pStrWriteError)) return false;
    size_t count = static_cast<size_t>(std::min<uint64_t>(uSize, kCopyStep));
    if (!pProducer->HasMoreDataToProduce() || !pProducer->ProduceData(tlsBuffer.get(), &count) || count == 0)
      return false;
    uSize -= count;
  }
  return true;
}

}  // namespace

namespace {

// Writes all of nSize bytes; false with errno set.
bool WriteAll(int fd, const char* pData, size_t nSize) {
  while (nSize > 0) {
    const ssize_t nWritten = write(fd, pData, nSize);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) {
      if (nWritten == 0) errno = EIO;
      return false;
    }
    pData += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

}  // namespace

namespace {

// The bytes of an archive held open, read through its descriptor: the archive read is the
// file opened, whatever its name leads to by then. It is read up to its size as opened: a
// file that shrinks meanwhile is cut short (the archive then fails), one that grows is read
// no further.
class CHeldArchiveProducer : public CDataProducer {
 public:
  explicit CHeldArchiveProducer(platform::ReadOnlyFile& rFile) : m_rFile(rFile) {}

  bool HasMoreDataToProduce() const override { return Held() > 0 || m_uRead < m_rFile.Size(); }
  uint64_t GetBytesProduced() const override { return m_uRead - Held(); }
  bool ProduceData(void* pvData, size_t* pByteCount) override {
    if (BW_IS_NULL_ARG(pByteCount)) return false;
    if (BW_CHECK_FAILED(!m_bLocked)) return false;
    char* pOut = static_cast<char*>(pvData);
    const size_t nFromHeld = std::min(*pByteCount, Held());
    if (nFromHeld > 0) std::memcpy(pOut, m_vecBuffer.data() + m_nStart, nFromHeld);
    m_nStart += nFromHeld;
    size_t nDone = nFromHeld;
    if (!ReadInto(pOut, *pByteCount, nDone)) return false;
    *pByteCount = nDone;
    return true;
  }
  const void* LockProducerBuffer(size_t* pByteCount) override {
    if (BW_IS_NULL_ARG(pByteCount)) return nullptr;
    if (BW_CHECK_FAILED(!m_bLocked)) return nullptr;
    // What is held moves to the front, and the rest of what is asked is read behind it.
    if (m_nStart > 0) {
      std::memmove(m_vecBuffer.data(), m_vecBuffer.data() + m_nStart, Held());
      m_nEnd -= m_nStart;
      m_nStart = 0;
    }
    if (m_vecBuffer.size() < *pByteCount) m_vecBuffer.resize(*pByteCount);
    if (!ReadInto(m_vecBuffer.data(), *pByteCount, m_nEnd)) return nullptr;
    *pByteCount = Held();
    m_bLocked = true;
    return m_vecBuffer.data();
  }
  bool UnlockProducerBuffer(size_t bytesProduced) override {
    if (BW_CHECK_FAILED(m_bLocked)) return false;
    if (BW_CHECK_FAILED(bytesProduced <= Held())) return false;
    m_nStart += bytesProduced;
    m_bLocked = false;
    return true;
  }
  bool IsProducerBufferLocked() const override { return m_bLocked; }

 private:
  size_t Held() const { return m_nEnd - m_nStart; }
  // Reads from the file into pOut from rnDone on, until nRoom bytes are there or the file
  // (as opened) ends; false (logged) when a read fails.
  bool ReadInto(char* pOut, size_t nRoom, size_t& rnDone) {
    while (rnDone < nRoom && m_uRead < m_rFile.Size()) {
      const size_t nWant = static_cast<size_t>(std::min<uint64_t>(nRoom - rnDone, m_rFile.Size() - m_uRead));
      size_t nRead = 0;
      int nError = 0;
      if (!m_rFile.Read(pOut + rnDone, nWant, nRead, nError)) {
        BW_LOG_ERROR(VELMORA, "Unable to read the chunk archive. (%s)", std::strerror(nError));
        return false;
      }
      if (nRead == 0) {
        BW_LOG_ERROR(VELMORA, "The chunk archive ended at %llu bytes, not %llu",
                     static_cast<unsigned long long>(m_uRead), static_cast<unsigned long long>(m_rFile.Size()));
        return false;
      }
      rnDone += nRead;
      m_uRead += nRead;
    }
    return true;
  }

  platform::ReadOnlyFile& m_rFile;
  std::vector<char> m_vecBuffer;
  size_t m_nStart = 0;
  size_t m_nEnd = 0;
  uint64_t m_uRead = 0;
  bool m_bLocked = false;
};

}  // namespace

bool CChunkArchiveReader::Extract(const CBWString& rStrArchivePath, const CBWString& rStrDestinationDir,
                                  const CChunkPtr& spChunk, CChangeProgress* pProgress, const KeptFiles* pKept,
                                  CBWString* pStrWriteError, platform::WrittenTree* pTree, const CChunk::GoOn& fnGoOn) {
  CMemMapFileStream input;
  if (BW_CALL_FAILED(input.Open(rStrArchivePath))) {
    BW_LOG_ERROR(VELMORA, "Error opening chunk archive for reading: %s", rStrArchivePath.c_str());
    return false;
  }
  if (!Unpack(input, rStrDestinationDir, spChunk, pProgress, pKept, pStrWriteError, pTree, fnGoOn)) return false;
  return !BW_CALL_FAILED(input.Close());
}

bool CChunkArchiveReader::Extract(platform::ReadOnlyFile& rArchive, const CBWString& rStrDestinationDir,
                                  const CChunkPtr& spChunk, CChangeProgress* pProgress, const KeptFiles* pKept,
                                  CBWString* pStrWriteError, platform::WrittenTree* pTree, const CChunk::GoOn& fnGoOn) {
  CHeldArchiveProducer input(rArchive);
  return Unpack(input, rStrDestinationDir, spChunk, pProgress, pKept, pStrWriteError, pTree, fnGoOn);
}

bool CChunkArchiveReader::Unpack(CDataProducer& rInput, const CBWString& rStrDestinationDir, const CChunkPtr& spChunk,
                                 CChangeProgress* pProgress, const KeptFiles* pKept, CBWString* pStrWriteError,
                                 platform::WrittenTree* pTree, const CChunk::GoOn& fnGoOn) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  // Without a tree of the caller's, the destination is held here, made when missing.
  platform::WrittenTree objOwnTree;
  if (pTree == nullptr) {
    int nError = 0;
    if ((!fs_is_directory(rStrDestinationDir) && !fs_create_directories(rStrDestinationDir)) ||
        !objOwnTree.OpenRoot(std::string(rStrDestinationDir.GetUTF8()), nError)) {
      const char* szWhy = nError != 0 ? std::strerror(nError) : fs_last_error();
      BW_LOG_ERROR(VELMORA, "Unable to open the folder %s to unpack into. (%s)", rStrDestinationDir.c_str(), szWhy);
      NoteWriteError(pStrWriteError, szWhy);
      return false;
    }
    pTree = &objOwnTree;
  }

  CZlibDecompressor decompressor;
  if (BW_CALL_FAILED(decompressor.StartDecompression(&rInput, kArchiveInputStep))) return false;

  // Records of one archive mostly share their folders: the writer keeps them held.
  platform::FolderWriter objWriter(*pTree);
  for (unsigned uRecord = 0;; ++uRecord) {
    uint16_t nPathSize = 0;
    const HeaderResult eHeader = ReadPathLength(decompressor, uRecord, nPathSize);
    if (eHeader == HeaderResult::FAILED) return false;
    if (eHeader == HeaderResult::END) break;

    uint64_t nContentSize = 0;
    if (BW_CHECK_FAILED(decompressor.ProduceValue<uint64_t>(nContentSize))) {
      BW_LOG_ERROR(VELMORA, "chunk archive record %u: content size cut short or corrupt", uRecord);
      return false;
    }
    CBWString strPath;
    if (!ReadPath(decompressor, uRecord, nPathSize, strPath)) return false;

    if (const CBWString* pKeptHash = KeptHashOf(pKept, strPath)) {
      if (!PassOver(&decompressor, nContentSize, fnGoOn, pStrWriteError)) {
        if (IsStopped(fnGoOn, pStrWriteError)) return false;
        BW_LOG_ERROR(VELMORA, "chunk archive record %u: content of %s cut short", uRecord, strPath.c_str());
        return false;
      }
      if (pProgress != nullptr) pProgress->m_uBytesInstalled += nContentSize;
      if (BW_CALL_FAILED(spChunk->AddFile(strPath, *pKeptHash, nContentSize))) return false;
      continue;
    }
    int fd = -1;
    if (!CreateRecordFile(objWriter, strPath, uRecord, fd, pStrWriteError)) return false;
    uint64_t uiFileSize = nContentSize;
    CBWString strFileHash;
    if (!ProduceFile(&decompressor, fd, strPath, &uiFileSize, pProgress, &strFileHash, pStrWriteError, fnGoOn)) {
      close(fd);
      if (!IsStopped(fnGoOn, pStrWriteError)) BW_REPORT(ReportCallFailed, "ProduceFile");
      return false;
    }
    // Closed through the writer, which notes the file as this close leaves it.
    if (int nError = 0; !objWriter.CloseFile(std::string(strPath.GetUTF8()), fd, nError)) {
      BW_LOG_ERROR(VELMORA, "Unable to finish writing '%s'. (%s)", strPath.c_str(), std::strerror(nError));
      NoteWriteError(pStrWriteError, std::strerror(nError));
      return false;
    }
    if (uiFileSize != nContentSize) {
      BW_REPORT(ReportCheckFailed, "uiFileSize == nContentSize");
      BW_LOG_ERROR(VELMORA, "chunk archive record %u: size %llu but only %llu bytes in the archive", uRecord,
                   static_cast<unsigned long long>(nContentSize), static_cast<unsigned long long>(uiFileSize));
      return false;
    }
    if (BW_CALL_FAILED(spChunk->AddFile(strPath, strFileHash, uiFileSize))) return false;
  }
  decompressor.FinishDecompression();
  return true;
}

bool CChunkArchiveReader::ProduceFile(CDataProducer* pProducer, int fdOut, const CBWString& rStrName,
                                      uint64_t* puiFileSize, CChangeProgress* pProgress, CBWString* pStrHashOut,
                                      CBWString* pStrWriteError, const CChunk::GoOn& fnGoOn) {
  if (BW_IS_NULL_ARG(pProducer)) return false;
  if (BW_IS_NULL_ARG(puiFileSize)) return false;
  thread_local std::unique_ptr<char[]> tlsBuffer(new char[kCopyStep]);
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;

  // Plain writes of what arrives, hashed on the way: the file only ever holds bytes that
  // really came, and nothing needs reading back to check them.
  const uint64_t limit = *puiFileSize;
  uint64_t written = 0;
  while (pProducer->HasMoreDataToProduce() && written < limit) {
    if (IsStopped(fnGoOn, pStrWriteError)) return false;
    size_t bytesProduced = static_cast<size_t>(std::min<uint64_t>(limit - written, kCopyStep));
    if (BW_CALL_FAILED(pProducer->ProduceData(tlsBuffer.get(), &bytesProduced))) return false;
    if (bytesProduced == 0) break;
    if (BW_CALL_FAILED(hasher.ConsumeData(tlsBuffer.get(), bytesProduced))) return false;
    if (!WriteAll(fdOut, tlsBuffer.get(), bytesProduced)) {
      const int nError = errno;
      BW_LOG_ERROR(VELMORA, "Unable to write '%s'. (%s)", rStrName.c_str(), std::strerror(nError));
      NoteWriteError(pStrWriteError, std::strerror(nError));
      return false;
    }
    written += bytesProduced;
    if (pProgress != nullptr) pProgress->m_uBytesInstalled += bytesProduced;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  *puiFileSize = written;
  if (pStrHashOut != nullptr) *pStrHashOut = hasher.GetHash();
  return true;
}
