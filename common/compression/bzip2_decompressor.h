// CBzip2Decompressor: a producer of the bytes decompressed from a bzip2 stream that it
// pulls from another producer, decompressing straight out of that producer's lent buffers.
//
// One thread at a time, with its input producer; ownership and the end of the stream as
// for every CStreamDecompressor.
#pragma once

#include <memory>

#include "common/compression/stream_decompressor.h"

class CBzip2Decompressor : public CStreamDecompressor {
 public:
  CBzip2Decompressor();
  ~CBzip2Decompressor() override;

 protected:
  std::unique_ptr<DecompressOper> CreateOper() const override;
};
