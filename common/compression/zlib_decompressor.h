// CZlibDecompressor: a producer of the bytes inflated from a zlib stream (header and
// Adler-32 trailer) that it pulls from another producer, decompressing straight out of
// that producer's lent buffers.
//
// One thread at a time, with its input producer; ownership and the end of the stream as
// for every CStreamDecompressor.
#pragma once

#include <memory>

#include "common/compression/stream_decompressor.h"

class CZlibDecompressor : public CStreamDecompressor {
 public:
  CZlibDecompressor();
  ~CZlibDecompressor() override;

 protected:
  std::unique_ptr<DecompressOper> CreateOper() const override;
};
