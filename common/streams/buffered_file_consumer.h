// CBufferedFileConsumer: keeps the bytes it is given in memory and writes them into its file
// in one piece when closed, so that the file takes the room of its bytes and no more. A
// memory-mapped stream grows its file a window (1 MiB) ahead of the data, room that a nearly
// full disk may not have for a document of a few kilobytes.
//
// One thread at a time. The object owns its buffer; the file belongs to the caller, who made
// it (a writer creates its file exclusively) and decides what becomes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/text/bw_string.h"

class CBufferedFileConsumer : public CDataConsumerWithSimpleBuffer {
 public:
  explicit CBufferedFileConsumer(const CBWString& rStrFilename);
  CBufferedFileConsumer(const CBufferedFileConsumer&) = delete;
  CBufferedFileConsumer& operator=(const CBufferedFileConsumer&) = delete;

  uint64_t GetBytesConsumed() const override { return m_strData.size(); }
  bool ConsumeData(const void* pvData, size_t byteCount) override;

  // Replaces the existing file's content with the bytes consumed. Its blocks are reserved
  // before a byte goes in, so a full disk fails here, with its cause logged, and never in a
  // write through the map. Nothing is flushed to disk.
  bool Close();

 private:
  CBWString m_strFilename;
  std::string m_strData;
};
