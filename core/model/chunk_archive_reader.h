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

class CChunkArchiveReader {
 public:
  // Writes every file of the archive below the destination directory, adds each path to
  // the chunk with the size and SHA-256 of the bytes written and counts the content bytes
  // as installed. Paths that are empty, absolute or
  // lead outside the destination are refused. Files written before a failure stay.
  static bool Extract(const CBWString& rStrArchivePath, const CBWString& rStrDestinationDir, const CChunkPtr& spChunk,
                      CChangeProgress* pProgress);
  // Copies the next *puiFileSize bytes of the producer into a new file (one already under
  // the name is replaced); *puiFileSize receives the bytes written and pStrHashOut, when
  // given, their SHA-256.
  static bool ProduceFile(CDataProducer* pProducer, const CBWString& rStrFilename, uint64_t* puiFileSize,
                          CChangeProgress* pProgress, CBWString* pStrHashOut = nullptr);
};
