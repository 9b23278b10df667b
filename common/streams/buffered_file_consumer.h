// CBufferedFileConsumer: writes the bytes it is given into its file through a bounded
// buffer. Each time the buffer fills, and at Close, the file grows by exactly the buffered
// bytes and they are copied in, so that the file takes the room of its bytes and no more,
// and a document is never held whole in memory (a chunk list of a layer of 100,000 files is
// megabytes, and four layers are written at once). A memory-mapped stream grows its file a
// window (1 MiB) ahead of the data, room that a nearly full disk may not have for a document
// of a few kilobytes.
//
// It writes either into a file it opens by name, or into a file the caller holds open (a
// temporary file created exclusively in a held folder), through that descriptor alone, so
// that no name is looked up again between the file's creation and its commit.
//
// One thread at a time. The object owns its buffer; the file belongs to the caller, who made
// it (a writer creates its file exclusively) and decides what becomes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/streams/mem_map_file.h"
#include "common/text/bw_string.h"

class CBufferedFileConsumer : public CDataConsumerWithSimpleBuffer {
 public:
  // The most bytes held before they go into the file.
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit CBufferedFileConsumer(const CBWString& rStrFilename);
  // Writes into the file open for writing as fd. The descriptor is borrowed, not duplicated:
  // it stays the caller's, who keeps it open until Close (which does not close it).
  // rStrNameForLog names the file in the log.
  CBufferedFileConsumer(int fd, const CBWString& rStrNameForLog);
  CBufferedFileConsumer(const CBufferedFileConsumer&) = delete;
  CBufferedFileConsumer& operator=(const CBufferedFileConsumer&) = delete;

  uint64_t GetBytesConsumed() const override { return m_uWritten + m_strBuffer.size(); }
  // A write into the file that fails (a full disk) is told by Close, as a buffered stream's
  // is; what comes after it is dropped.
  bool ConsumeData(const void* pvData, size_t byteCount) override;

  // Replaces the existing file's content with the bytes consumed. A full disk fails here,
  // with its cause logged and in fs_last_error: by name, the blocks of each piece are
  // reserved before a byte of it goes in, so never in a write through the map; through a
  // descriptor, the piece's write itself fails. Nothing is flushed to disk.
  bool Close();

 private:
  // Grows the file by the bytes and copies them in; false (the failure kept) when it cannot.
  bool Append(const void* pvData, size_t byteCount);
  bool AppendBuffer();
  // Keeps the failure and its reason for Close; false.
  bool Fail();
  bool FailWith(const char* szStep, int nError);

  CBWString m_strFilename;  // the file's name, or with a descriptor what names it in the log
  int m_fd = -1;            // the borrowed descriptor, or -1 to write by name
  CMemMapFile m_objFile;    // by name: open (and emptied) from the first piece written on
  uint64_t m_uWritten = 0;
  std::string m_strBuffer;
  bool m_bFailed = false;
  std::string m_strFailure;  // the system's reason for the failed write
};
