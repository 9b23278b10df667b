// CFileCompressor: the failed-save export format, which keeps a save folder's files when
// the save cannot be stored as a playable. Records back to back, nothing around them:
//   uint32 path length P, P bytes of UTF-8 path relative to the folder ('/' separators),
//   uint32 file size, uint32 compressed size (always 0, ignored),
//   one complete bzip2 stream (block size 9) of the file's bytes.
// All integers little-endian; only regular files are recorded, in walk order.
//
// Static members only; runs on the caller's thread and shares nothing between calls. The
// streams belong to the caller.
#pragma once

#include "common/text/bw_string.h"

class CDataConsumer;
class CDataProducer;

class CFileCompressor {
 public:
  // Writes one record per regular file below the folder into the consumer. Stops at the
  // first failure, leaving the records written so far (possibly a partial one).
  static bool CompressFilesInDir(const CBWString& rStrDir, CDataConsumer* pConsumer);

  // Reads records until the producer is exhausted and makes the destination folder hold
  // exactly their files. The records are read into a new folder beside the destination,
  // which replaces the destination only when every record was read; a bad stream (a path
  // that is empty, absolute, holds ".." or NUL, or any damaged record) leaves the
  // destination as it was.
  static bool DecompressFilesToDir(const CBWString& rStrDir, CDataProducer* pProducer);
};
