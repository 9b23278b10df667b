/*
 * Plugs bzip2 into CStreamDecompressor, which drives the work: it calls Init once, then Decompress
 * in a loop, SetInput when that answers NEED_INPUT, and End at the close. The adapter itself holds
 * only the bz_stream; the input buffer's lock flag and running count are kept up by the caller.
 */
#include "common/compression/bzip2_decompressor.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

struct Bzip2DecompressOper : DecompressOper {
  bz_stream bzStream{};

  bool Init() override {
    // The zeros ask for no diagnostics and for the faster algorithm, which needs more memory.
    const int result = BZ2_bzDecompressInit(&bzStream, 0, 0);
    if (BW_CHECK_FAILED(result == 0)) return false;
    bzStream.next_in = nullptr;
    bzStream.avail_in = 0;
    return true;
  }

  void End() override {
    if (BZ2_bzDecompressEnd(&bzStream) != 0)
      BW_REPORT(ReportCallFailed, "BZ2_bzDecompressEnd(&m_pOper->bzStream) == 0");
  }

  void SetInput(const void* pvInput, size_t nBytes) override {
    // bz_stream wants a non-const pointer, though the library only reads the input. Bytes beyond
    // UINT_MAX are not offered, so they never count as taken.
    bzStream.next_in = static_cast<char*>(const_cast<void*>(pvInput));
    bzStream.avail_in = static_cast<unsigned>(std::min<size_t>(nBytes, UINT_MAX));
  }

  const char* GetNextInText() const override { return "m_pOper->bzStream.next_in"; }

  // The library is given input before every call: it never asks for it itself.
  Step Decompress(void* pvOut, size_t nRoom, size_t& rTaken, size_t& rFilled) override {
    rTaken = 0;
    rFilled = 0;
    if (bzStream.avail_in == 0) return Step::NEED_INPUT;
    const unsigned roomThisCall = static_cast<unsigned>(std::min<size_t>(nRoom, UINT_MAX));
    bzStream.next_out = static_cast<char*>(pvOut);
    bzStream.avail_out = roomThisCall;
    const unsigned availInBefore = bzStream.avail_in;
    const int result = BZ2_bzDecompress(&bzStream);
    // Set before the switch, so the counts hold for failed steps too: avail_in going from 500 to
    // 120 means 380 bytes taken.
    rTaken = availInBefore - bzStream.avail_in;
    rFilled = roomThisCall - bzStream.avail_out;
    switch (result) {
      case BZ_OK:
        // This may come with no output, as a block must be read whole before its bytes appear.
        return Step::PROGRESS;
      case BZ_STREAM_END:
        return Step::END;
      case BZ_PARAM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Invalid params.");
        return Step::FAILED;
      case BZ_MEM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Out of memory.");
        return Step::FAILED;
      case BZ_DATA_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Data integrity error.");
        return Step::FAILED;
      case BZ_DATA_ERROR_MAGIC:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Stream doesn't begin with magic bytes.");
        return Step::FAILED;
      default:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Unknown %d.", result);
        return Step::FAILED;
    }
  }
};

}  // namespace

CBzip2Decompressor::CBzip2Decompressor() = default;

CBzip2Decompressor::~CBzip2Decompressor() = default;

std::unique_ptr<DecompressOper> CBzip2Decompressor::CreateOper() const {
  // Null when memory runs out, which StartDecompression turns into a failed start.
  return std::unique_ptr<DecompressOper>(new (std::nothrow) Bzip2DecompressOper);
}
