// CChunkArchiveReader: unpacks one chunk archive (a single zlib stream of records: 16-bit
// path length, 64-bit content size, UTF-8 relative path, content) below a directory.
//
// Static members only, no state between calls; runs on the caller's thread (the
// librarian's extract operation). The caller owns the chunk and the progress record.
#pragma once

#include <cstdint>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"

class CChangeProgress;
class CDataProducer;
namespace platform {
class ReadOnlyFile;
class WrittenTree;
}  // namespace platform

class CChunkArchiveReader {
 public:
  using KeptFiles = CChunk::KeptFiles;

  // Writes every file of the archive below the destination directory, adds each path to
  // the chunk with the size and SHA-256 of the bytes written and counts the content bytes
  // as installed. A file named in pKept is not written: it is already in place below the
  // destination (its caller checked and linked it there), so its bytes in the archive are
  // passed over and it is entered with its known hash. Each record's path is written, listed and looked up in pKept in
  // its normal form (NormalizeRelativeContentPath: '\' is a separator, empty and "." elements go); paths that are
  // empty, absolute, lead outside the destination or name the destination itself are refused, and so is one that
  // goes through a link (or anything but a folder) below the destination: each folder is made and held on the way,
  // each file created exclusively in its folder (platform::FolderWriter). pTree, when given, is the destination as
  // its maker holds it, shared by every archive unpacked into it; without one the destination is opened here (made
  // when missing). Files written before a failure stay. When a failure comes from this machine (a file or folder
  // that cannot be made or written, a full disk) rather than from the archive, pStrWriteError receives the system's
  // reason; it is left empty otherwise. fnGoOn, when given, is asked before each piece of a
  // file's content: false ends the unpacking there, with pStrWriteError saying the service is
  // ending, so that a quit does not wait for the rest of a large file.
  static bool Extract(const CBWString& rStrArchivePath, const CBWString& rStrDestinationDir, const CChunkPtr& spChunk,
                      CChangeProgress* pProgress, const KeptFiles* pKept = nullptr, CBWString* pStrWriteError = nullptr,
                      platform::WrittenTree* pTree = nullptr, const CChunk::GoOn& fnGoOn = {});
  // The same for an archive held open (a download of the librarian's own, opened through its
  // folder): read through its descriptor, up to its size as it was opened, never by a path.
  static bool Extract(platform::ReadOnlyFile& rArchive, const CBWString& rStrDestinationDir, const CChunkPtr& spChunk,
                      CChangeProgress* pProgress, const KeptFiles* pKept = nullptr, CBWString* pStrWriteError = nullptr,
                      platform::WrittenTree* pTree = nullptr, const CChunk::GoOn& fnGoOn = {});
  // Copies the next *puiFileSize bytes of the producer into the new file open at fdOut,
  // which the caller closes (rStrName names it in the log); *puiFileSize receives the bytes written
  // and pStrHashOut, when given, their SHA-256. A file that cannot be written gives false
  // with the system's reason in pStrWriteError, when given; so does fnGoOn's false, asked
  // before each piece.
  static bool ProduceFile(CDataProducer* pProducer, int fdOut, const CBWString& rStrName, uint64_t* puiFileSize,
                          CChangeProgress* pProgress, CBWString* pStrHashOut = nullptr,
                          CBWString* pStrWriteError = nullptr, const CChunk::GoOn& fnGoOn = {});

 private:
  // Unpacks the archive's bytes as Extract says.
  static bool Unpack(CDataProducer& rInput, const CBWString& rStrDestinationDir, const CChunkPtr& spChunk,
                     CChangeProgress* pProgress, const KeptFiles* pKept, CBWString* pStrWriteError,
                     platform::WrittenTree* pTree, const CChunk::GoOn& fnGoOn);
};
