/*
 * Packs the regular files below a folder into one stream of records and unpacks such a stream into
 * a folder. A record is a length-prefixed relative path, two 32-bit numbers (the file's size, then
 * a 0) and one bzip2 stream; no count or end mark follows, so reading goes on until the producer
 * runs out at a record boundary. Unpacking never writes into the destination directly: the records
 * go into a fresh sibling folder, which is renamed into place only after the last one has been
 * read and checked. A damaged record therefore costs just the sibling folder.
 */
#include "core/librarian/file_compressor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "common/compression/bzip2_compressor.h"
#include "common/compression/bzip2_decompressor.h"
#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/data_transfer.h"
#include "common/streams/mem_map_file_stream.h"
#include "common/util/uuid.h"
#include "core/model/content_path.h"
#include "platform/folder_writer.h"

namespace fs = std::filesystem;

namespace {

// Used both as the step for feeding a mapped file to the compressor and as the size of the heap
// buffer that unpacked content passes through.
constexpr size_t kTransferStep = 1024 * 1024;
// Longer than any path a file system takes; a longer length marks a damaged record and
// is refused before anything is allocated for it.
constexpr uint32_t kMaxPathBytes = 64 * 1024;

// ---- Writing ----

bool CompressFile(const fs::path& pathFullFilename, const fs::path& pathBaseDir, CDataConsumer* pConsumer) {
  const fs::path pathRelative = fs_get_relative_path(pathFullFilename, pathBaseDir);
  const CBWString strRelative = fs_to_string(pathRelative);
  // The format carries UTF-8 paths; a name that is not would come back as another name.
  if (!strRelative.IsValidUTF8()) {
    BW_LOG_ERROR(VELMORA, "Can't export file %s: its name is not valid UTF-8", pathFullFilename.c_str());
    return false;
  }
  if (BW_CHECK_FAILED(fs_is_regular_file(pathFullFilename))) return false;
  if (BW_CHECK_FAILED(fs_exists(pathFullFilename))) return false;

  // Everything that can refuse the file by its name, kind or size is tested before the first byte
  // goes to the consumer. A failure after that leaves part of a record in the output, which a
  // reader would reject, so the caller must not use the output once this returns false.
  CMemMapFileStream input;
  if (BW_CALL_FAILED(input.Open(fs_to_string(pathFullFilename)))) return false;
  const uint64_t uiFileSize = input.GetFileSize();
  // The size field has 32 bits: a file of 4294967295 bytes still fits, one of 4294967296 is
  // refused, because a cut-off size would make the reader reject the record.
  if (uiFileSize > std::numeric_limits<uint32_t>::max()) {
    BW_LOG_ERROR(VELMORA, "Can't compress file %s of size %llu", pathFullFilename.c_str(),
                 static_cast<unsigned long long>(uiFileSize));
    return false;
  }
  if (BW_CALL_FAILED(pConsumer->ConsumeString(strRelative))) return false;
  if (BW_CALL_FAILED(pConsumer->ConsumeValue<uint32_t>(static_cast<uint32_t>(uiFileSize)))) return false;
  // Holds the place of the compressed size, which isn't known yet since the stream goes straight
  // to the consumer. The reader steps over this field and finds the end of the content from the
  // bzip2 stream itself.
  if (BW_CALL_FAILED(pConsumer->ConsumeValue<uint32_t>(0))) return false;

  CBzip2Compressor compressor;
  if (BW_CALL_FAILED(compressor.StartCompression(pConsumer))) return false;
  if (BW_CALL_FAILED(BufferedDataTransfer(&input, &compressor, LOCK_PRODUCER_BUFFERS, kTransferStep))) return false;
  // Has to come before the next record is begun: bzip2 holds data back until it is told to finish,
  // and the end of the stream is what separates this record from the next.
  if (BW_CALL_FAILED(compressor.FinishCompression())) return false;
  if (BW_CALL_FAILED(input.Close())) return false;
  return true;
}

// ---- Reading ----

// Exactly nBytes from the producer, or false at a short read.
bool ProduceExactly(CDataProducer* pProducer, void* pvData, size_t nBytes) {
  char* pOut = static_cast<char*>(pvData);
  while (nBytes > 0) {
    // The count goes in as the room left and comes back as the bytes delivered. For 10 bytes of
    // which the first call gives 6, the second call asks for 4 at offset 6. A count of 0 is
    // treated as a short read, otherwise the loop would never end.
    size_t count = nBytes;
    if (!pProducer->HasMoreDataToProduce() || !pProducer->ProduceData(pOut, &count) || count == 0) return false;
    pOut += count;
    nBytes -= count;
  }
  return true;
}

// The record's path as raw bytes, refused unless it is valid UTF-8 naming a place below
// the folder: a shortened or escaping path would write somewhere else.
bool ReadRecordPath(CDataProducer* pProducer, unsigned uRecord, CBWString& strPath) {
  uint32_t uiLength = 0;
  if (!pProducer->ProduceValue<uint32_t>(uiLength)) {
    BW_REPORT(ReportCallFailed, "pProducer->ProduceString(strRelativePath)");
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: path length cut short", uRecord);
    return false;
  }
  if (uiLength > kMaxPathBytes) {
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: path length %u is longer than %u bytes", uRecord, uiLength,
                 kMaxPathBytes);
    return false;
  }
  // The length is at most 65536 here. A length of 0 reads nothing and succeeds, leaving the
  // decision on an empty path to the tests below.
  std::vector<char> vecBytes(uiLength);
  if (!ProduceExactly(pProducer, vecBytes.data(), vecBytes.size())) {
    BW_REPORT(ReportCallFailed, "pProducer->ProduceString(strRelativePath)");
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: path cut short (%u bytes expected)", uRecord, uiLength);
    return false;
  }
  strPath = CBWString(vecBytes.data(), vecBytes.size());
  // Filled by whichever test refuses the path; the only way to return true is to pass both, UTF-8
  // first.
  CBWString strWhy;
  if (!strPath.IsValidUTF8())
    strWhy = "the path is not valid UTF-8";
  else if (IsSafeRelativeContentPath(strPath, &strWhy))
    return true;
  BW_LOG_ERROR(VELMORA, "failed-save export record %u: refusing path '%s': %s", uRecord, strPath.c_str(),
               strWhy.c_str());
  return false;
}

// Writes the producer's next bytes, up to uSize, into fd (the caller closes it); rWritten says
// how many there were. False when a write fails.
bool WriteRecordFile(CDataProducer* pProducer, int fd, uint64_t uSize, uint64_t& rWritten) {
  std::unique_ptr<char[]> spBuffer(new char[kTransferStep]);
  bool bOk = true;
  rWritten = 0;
  while (bOk && rWritten < uSize && pProducer->HasMoreDataToProduce()) {
    // Never asks for more than the record still lacks, so surplus content stays in the producer
    // for the caller to detect. A size of 2500000 is taken as 1048576, 1048576 and 402848 bytes.
    size_t count = static_cast<size_t>(std::min<uint64_t>(uSize - rWritten, kTransferStep));
    if (!pProducer->ProduceData(spBuffer.get(), &count)) return false;
    // The stream ending early is no write failure: the result stays true and the caller finds the
    // shortage by comparing rWritten with the size.
    if (count == 0) break;
    for (size_t nDone = 0; bOk && nDone < count;) {
      // write may take only part of the block, so it is repeated from nDone until the block is
      // out. An interrupted call is tried again; a result of 0 counts as failure, which keeps the
      // loop from spinning.
      const ssize_t nWritten = write(fd, spBuffer.get() + nDone, count - nDone);
      if (nWritten < 0 && errno == EINTR) continue;
      bOk = nWritten > 0;
      if (bOk) nDone += static_cast<size_t>(nWritten);
    }
    if (bOk) rWritten += count;
  }
  return bOk;
}

// One record's content: exactly uiFileSize bytes from one whole bzip2 stream, which must
// end there, so that the next record starts right after it. The file is made in its folder
// through the folders held on the way (a later record of the same path replaces it).
bool ReadRecordContent(CDataProducer* pProducer, platform::FolderWriter& rWriter, const CBWString& rStrPath,
                       uint32_t uiFileSize, unsigned uRecord) {
  CBzip2Decompressor decompressor;
  if (BW_CALL_FAILED(decompressor.StartDecompression(pProducer))) return false;
  // The path's elements as the format separates them, empty and "." ones left out.
  std::string strRel;
  // Walks the path from separator to separator; the min turns "not found" into the end of the
  // string, so the last element is handled like the others. "a//./b" gives "a", "", "." and "b",
  // and strRel becomes "a/b".
  for (size_t nStart = 0; nStart <= rStrPath.size();) {
    const size_t nEnd = std::min(rStrPath.find('/', nStart), rStrPath.size());
    const std::string strName(rStrPath.data() + nStart, nEnd - nStart);
    if (!strName.empty() && strName != ".") strRel += (strRel.empty() ? "" : "/") + strName;
    nStart = nEnd + 1;
  }
  int fd = -1;
  int nError = 0;
  if (!rWriter.CreateFile(strRel, true, fd, nError)) {
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: '%s' cannot be made (%s)", uRecord, rStrPath.c_str(),
                 std::strerror(nError));
    return false;
  }
  uint64_t uiBytesProduced = 0;
  // Closed through the writer, which notes the file as written.
  bool bWritten = WriteRecordFile(&decompressor, fd, uiFileSize, uiBytesProduced);
  if (bWritten)
    bWritten = rWriter.CloseFile(strRel, fd, nError);
  else
    close(fd);
  // The descriptor is closed on both branches by now. What was written of the file stays behind
  // and goes when DecompressFilesToDir removes the folder being read.
  if (!bWritten) {
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: content of %s is damaged or cannot be written", uRecord,
                 rStrPath.c_str());
    return false;
  }
  // Can only mean too few bytes, since WriteRecordFile stops at the size; too many are looked for
  // next.
  if (uiBytesProduced != uiFileSize) {
    BW_REPORT(ReportCheckFailed, "uiBytesProduced == uiFileSize");
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: size %u but only %llu bytes in the stream", uRecord,
                 uiFileSize, static_cast<unsigned long long>(uiBytesProduced));
    return false;
  }
  // Asks for one byte past the stated size. The producer may still report more data when only the
  // end of the stream is left, so a successful call that delivers 0 bytes is accepted; a delivered
  // byte or a failed call refuses the record. This also covers a record of size 0, for which
  // nothing has been read yet.
  char extra = 0;
  size_t count = 1;
  if (decompressor.HasMoreDataToProduce() && (!decompressor.ProduceData(&extra, &count) || count != 0)) {
    BW_LOG_ERROR(VELMORA, "failed-save export record %u: the stream holds more than its size of %u bytes", uRecord,
                 uiFileSize);
    return false;
  }
  if (BW_CALL_FAILED(decompressor.FinishDecompression())) return false;
  return true;
}

bool ReadRecords(CDataProducer* pProducer, const fs::path& dir) {
  // One tree and one writer serve all records, so the folders opened for one file can be used for
  // the next.
  platform::WrittenTree objTree;
  int nError = 0;
  if (!objTree.OpenRoot(dir.string(), nError)) {
    BW_LOG_ERROR(VELMORA, "Can't open folder %s: %s", dir.c_str(), std::strerror(nError));
    return false;
  }
  platform::FolderWriter objWriter(objTree);
  // Data may end only between records: an empty input succeeds and gives an empty folder, while
  // input that stops inside a record fails in one of the reads below.
  for (unsigned uRecord = 0; pProducer->HasMoreDataToProduce(); ++uRecord) {
    CBWString strRelativePath;
    if (!ReadRecordPath(pProducer, uRecord, strRelativePath)) return false;
    uint32_t uiFileSize = 0;
    uint32_t uiCompressedSize = 0;
    if (BW_CALL_FAILED(pProducer->ProduceValue<uint32_t>(uiFileSize)) ||
        BW_CALL_FAILED(pProducer->ProduceValue<uint32_t>(uiCompressedSize))) {
      BW_LOG_ERROR(VELMORA, "failed-save export record %u (%s): sizes cut short", uRecord, strRelativePath.c_str());
      return false;
    }
    if (!ReadRecordContent(pProducer, objWriter, strRelativePath, uiFileSize, uRecord)) return false;
  }
  return true;
}

// A new empty folder beside the destination, named so that it cannot collide.
bool CreateSiblingFolder(const fs::path& dest, const char* szKind, fs::path& pathOut) {
  // The folder shares the destination's parent, so that a rename can move it into place without
  // copying. For "/data/save" and the kind "old" the name is "/data/.save.old-" followed by a new
  // UUID.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const CBWString strId = GenerateUUID4();
    if (strId.empty()) return false;
    std::string strName(".");
    strName += dest.filename().string();
    strName += '.';
    strName += szKind;
    strName += '-';
    strName += strId.GetUTF8();
    pathOut = dest.parent_path() / strName;
    std::error_code ec;
    // False without an error code means that a folder of this name already exists; another UUID is
    // then tried, up to eight in all. A real error ends the attempts at once.
    if (fs::create_directory(pathOut, ec)) return true;
    if (ec) {
      BW_LOG_ERROR(VELMORA, "Can't create folder %s: %s", pathOut.c_str(), ec.message().c_str());
      return false;
    }
  }
  return false;
}

// Puts the read folder in the destination's place. The old destination moves aside first
// and comes back if the new one cannot take its place.
bool SwapIn(const fs::path& pathRead, const fs::path& pathBaseDir) {
  std::error_code ec;
  fs::path pathOld;
  // symlink_status looks at the name itself, so a link counts as present even if its target is
  // gone, and it is the link that is moved aside, not its target.
  const bool bHadDest = fs::exists(fs::symlink_status(pathBaseDir, ec));
  if (bHadDest) {
    BW_LOG_INFO(VELMORA, "'%s' already exists.  Removing", pathBaseDir.c_str());
    if (!CreateSiblingFolder(pathBaseDir, "old", pathOld)) return false;
    // The folder was made only to find a free name. It goes before the rename because a
    // destination that is a file or a link cannot be renamed over a folder.
    fs_remove_all(pathOld);
    if (BW_CALL_FAILED(fs_rename(pathBaseDir, pathOld))) return false;
  }
  if (BW_CALL_FAILED(fs_rename(pathRead, pathBaseDir))) {
    if (bHadDest) BW_CALL_FAILED(fs_rename(pathOld, pathBaseDir));
    return false;
  }
  // The new content is already in place, so a leftover old folder is worth a warning but doesn't
  // turn the result into a failure.
  if (bHadDest && fs_remove_all(pathOld) == 0) {
    BW_LOG_WARN(VELMORA, "Could not remove the replaced folder %s", pathOld.c_str());
  }
  return true;
}

}  // namespace

// Folders themselves get no record, so empty ones are lost in the export. The first file that
// cannot be packed ends the walk with false, with the records before it already consumed.
bool CFileCompressor::CompressFilesInDir(const CBWString& rStrDir, CDataConsumer* pConsumer) {
  if (BW_IS_NULL_ARG(pConsumer)) return false;
  fs::path pathBaseDir;
  if (BW_CALL_FAILED(fs_to_path(rStrDir, pathBaseDir))) return false;
  if (BW_CHECK_FAILED(fs_exists(pathBaseDir))) return false;
  if (BW_CHECK_FAILED(fs_is_directory(pathBaseDir))) return false;

  std::error_code ec;
  fs::recursive_directory_iterator it(pathBaseDir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which steers the loop: an entry whose status cannot be read is skipped,
    // while an error of the walk itself ends the loop and is reported after it. The status follows
    // links, so a link to a regular file is exported with that file's content.
    std::error_code ecStatus;
    if (!fs::is_regular_file(it->status(ecStatus))) continue;
    if (!CompressFile(it->path(), pathBaseDir, pConsumer)) return false;
  }
  if (ec) {
    BW_LOG_ERROR(VELMORA, "Can't walk folder %s: %s", pathBaseDir.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// The destination is replaced as a whole, not merged: files it held that the stream doesn't name
// are gone afterwards.
bool CFileCompressor::DecompressFilesToDir(const CBWString& rStrDir, CDataProducer* pProducer) {
  if (BW_IS_NULL_ARG(pProducer)) return false;
  fs::path pathBaseDir;
  if (BW_CALL_FAILED(fs_to_path(rStrDir, pathBaseDir))) return false;
  while (!pathBaseDir.has_filename() && pathBaseDir.has_relative_path()) pathBaseDir = pathBaseDir.parent_path();
  // Trailing separators are stripped by now, since the sibling's name and parent are taken from
  // the last element: "/data/save/" has become "/data/save". A root such as "/" has no name to
  // keep and is refused.
  if (BW_CHECK_FAILED(pathBaseDir.has_filename())) return false;
  const fs::path pathParent = pathBaseDir.parent_path();
  // A bare name such as "save" has an empty parent; there is nothing to create then, and the
  // sibling folder is made relative to the current directory.
  if (!pathParent.empty() && !fs_is_directory(pathParent) && !fs_create_directories(pathParent)) {
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathBaseDir)");
    BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed.", pathParent.c_str());
    return false;
  }
  fs::path pathRead;
  if (!CreateSiblingFolder(pathBaseDir, "reading", pathRead)) {
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathBaseDir)");
    BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed.", pathRead.c_str());
    return false;
  }
  // SwapIn runs only if every record was read, so the destination isn't touched before that. When
  // either step fails the read folder still has its own name and is removed here.
  if (!ReadRecords(pProducer, pathRead) || !SwapIn(pathRead, pathBaseDir)) {
    fs_remove_all(pathRead);
    BW_LOG_ERROR(VELMORA, "Failed-save export not read; %s is unchanged", pathBaseDir.c_str());
    return false;
  }
  return true;
}
