#include "core/model/chunk_archive_reader.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/compression/zlib_decompressor.h"
#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/mem_map_file_stream.h"
#include "core/model/change_progress.h"
#include "core/model/content_path.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCopyStep = 1024 * 1024;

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

// The record's path as raw bytes: a path with a NUL or invalid UTF-8 is refused rather
// than cut short, since a shortened path could name another file.
bool ReadPath(CZlibDecompressor& decompressor, unsigned uRecord, uint16_t nPathSize, CBWString& strPath) {
  std::vector<char> vecBytes(nPathSize);
  size_t count = nPathSize;
  if (nPathSize > 0 && (!decompressor.ProduceData(vecBytes.data(), &count) || count != nPathSize)) {
    BW_REPORT(ReportCheckFailed, "decompressor.ProduceUTF8String(strPathFromArchive, nPathSize)");
    BW_LOG_ERROR(VELMORA, "chunk archive record %u: path cut short", uRecord);
    return false;
  }
  strPath.assign(CBWString::Base(vecBytes.data(), vecBytes.size()));
  CBWString strWhy;
  if (IsSafeRelativeContentPath(strPath, &strWhy)) return true;
  BW_LOG_ERROR(VELMORA, "chunk archive record %u: refusing path '%s': %s", uRecord, strPath.c_str(), strWhy.c_str());
  return false;
}

// Creates the record's folders and makes sure that nothing on the way out of the
// destination (a link inside it) leads the write elsewhere.
bool PrepareTarget(const fs::path& dest, const fs::path& target, unsigned uRecord) {
  switch (PrepareWriteTarget(dest, target)) {
    case WriteTargetResult::READY:
      return true;
    case WriteTargetResult::CREATE_FAILED:
      BW_REPORT(ReportCallFailed, "fs_create_directories(pathParents)");
      BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed. (%s)", fs_to_string(target.parent_path()).c_str(),
                   fs_last_error());
      return false;
    case WriteTargetResult::OUTSIDE:
      BW_LOG_ERROR(VELMORA, "chunk archive record %u: '%s' lies outside the destination", uRecord,
                   fs_to_string(target).c_str());
      return false;
    case WriteTargetResult::REMOVE_FAILED:
      BW_REPORT(ReportCallFailed, "fs_remove(target)");
      return false;
  }
  return false;
}

}  // namespace

bool CChunkArchiveReader::Extract(const CBWString& rStrArchivePath, const CBWString& rStrDestinationDir,
                                  const CChunkPtr& spChunk, CChangeProgress* pProgress) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  fs::path dest;
  if (BW_CALL_FAILED(fs_to_path(rStrDestinationDir, dest))) return false;

  CMemMapFileStream input;
  if (BW_CALL_FAILED(input.Open(rStrArchivePath))) {
    BW_LOG_ERROR(VELMORA, "Error opening chunk archive for reading: %s", rStrArchivePath.c_str());
    return false;
  }
  CZlibDecompressor decompressor;
  if (BW_CALL_FAILED(decompressor.StartDecompression(&input))) return false;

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
    CBWString strPathFromArchive;
    if (!ReadPath(decompressor, uRecord, nPathSize, strPathFromArchive)) return false;

    const fs::path pathCombined = dest / fs::path(CChunk::Helper_NormalizeSlashes(strPathFromArchive).GetUTF8());
    if (!PrepareTarget(dest, pathCombined, uRecord)) return false;

    uint64_t uiFileSize = nContentSize;
    if (BW_CALL_FAILED(ProduceFile(&decompressor, fs_to_string(pathCombined), &uiFileSize, pProgress))) return false;
    if (uiFileSize != nContentSize) {
      BW_REPORT(ReportCheckFailed, "uiFileSize == nContentSize");
      BW_LOG_ERROR(VELMORA, "chunk archive record %u: size %llu but only %llu bytes in the archive", uRecord,
                   static_cast<unsigned long long>(nContentSize), static_cast<unsigned long long>(uiFileSize));
      return false;
    }
    if (BW_CALL_FAILED(spChunk->AddFile(strPathFromArchive))) return false;
  }
  decompressor.FinishDecompression();
  if (BW_CALL_FAILED(input.Close())) return false;
  return true;
}

bool CChunkArchiveReader::ProduceFile(CDataProducer* pProducer, const CBWString& rStrFilename, uint64_t* puiFileSize,
                                      CChangeProgress* pProgress) {
  if (BW_IS_NULL_ARG(pProducer)) return false;
  if (BW_IS_NULL_ARG(puiFileSize)) return false;
  CMemMapFileStream output;
  if (BW_CALL_FAILED(output.Open(rStrFilename, CMemMapFile::FLAG_WRITE_NEW_FILE))) return false;

  // The file grows one window at a time as bytes arrive, so a size claimed by the record
  // costs nothing until the archive really holds the bytes.
  const uint64_t limit = *puiFileSize;
  uint64_t written = 0;
  while (pProducer->HasMoreDataToProduce() && written < limit) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(limit - written, kMaxCopyStep));
    void* pvOutputBuffer = output.LockConsumerBuffer(step);
    if (BW_IS_NULL(pvOutputBuffer)) return false;
    size_t bytesProduced = step;
    if (BW_CALL_FAILED(pProducer->ProduceData(pvOutputBuffer, &bytesProduced))) {
      output.UnlockConsumerBuffer(0);
      return false;
    }
    written += bytesProduced;
    if (pProgress != nullptr) pProgress->m_uBytesInstalled += bytesProduced;
    if (BW_CALL_FAILED(output.UnlockConsumerBuffer(bytesProduced))) return false;
    if (bytesProduced == 0) break;
  }
  *puiFileSize = written;
  if (BW_CALL_FAILED(output.Close())) return false;
  return true;
}
