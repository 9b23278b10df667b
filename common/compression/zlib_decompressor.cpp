/*
 * Puts zlib's inflate behind the DecompressOper steps that CStreamDecompressor works with.
 * CreateOper makes the library state, Init starts the stream, SetInput lends it bytes, Decompress
 * runs it one step at a time and End frees what inflateInit allocated. The z_stream carries
 * everything between these calls, and zlib reads straight from the lent buffer, so that buffer
 * must stay valid until its input is used or replaced.
 */
#include "common/compression/zlib_decompressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

struct ZlibDecompressOper : DecompressOper {
  // Zeroed, so zalloc, zfree and opaque are null and inflateInit picks zlib's own allocators.
  z_stream zStream{};

  bool Init() override {
    zStream.next_in = Z_NULL;
    zStream.avail_in = 0;
    const int result = inflateInit(&zStream);
    return !BW_CHECK_FAILED(result == 0);
  }

  void End() override {
    if (inflateEnd(&zStream) != 0) BW_REPORT(ReportCallFailed, "inflateEnd(&m_pOper->zStream) == 0");
  }

  void SetInput(const void* pvInput, size_t nBytes) override {
    zStream.next_in = static_cast<Bytef*>(const_cast<void*>(pvInput));
    zStream.avail_in = static_cast<uInt>(std::min<size_t>(nBytes, UINT_MAX));
  }

  const char* GetNextInText() const override { return "m_pOper->zStream.next_in"; }

  // Z_BUF_ERROR: no progress is possible because the input is used up.
  Step Decompress(void* pvOut, size_t nRoom, size_t& rTaken, size_t& rFilled) override {
    const uInt roomThisCall = static_cast<uInt>(std::min<size_t>(nRoom, UINT_MAX));
    zStream.next_out = static_cast<Bytef*>(pvOut);
    zStream.avail_out = roomThisCall;
    const uInt availInBefore = zStream.avail_in;
    const int result = inflate(&zStream, Z_NO_FLUSH);
    // zlib counts down what is left: 100 bytes available before the call and 30 after give 70
    // taken. Both counts are set ahead of the switch, so they also hold for END and FAILED.
    rTaken = availInBefore - zStream.avail_in;
    rFilled = roomThisCall - zStream.avail_out;
    switch (result) {
      case Z_OK:
        return Step::PROGRESS;
      case Z_BUF_ERROR:
        return Step::NEED_INPUT;
      case Z_STREAM_END:
        return Step::END;
      // The stream asks for a preset dictionary; none is supplied here, so it cannot go on.
      case Z_NEED_DICT:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Need Dict");
        return Step::FAILED;
      case Z_STREAM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Stream Error");
        return Step::FAILED;
      case Z_DATA_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Data Error");
        return Step::FAILED;
      case Z_MEM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Out of memory");
        return Step::FAILED;
      default:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Inknown %d", result);
        return Step::FAILED;
    }
  }
};

}  // namespace

CZlibDecompressor::CZlibDecompressor() = default;

CZlibDecompressor::~CZlibDecompressor() = default;

std::unique_ptr<DecompressOper> CZlibDecompressor::CreateOper() const {
  return std::unique_ptr<DecompressOper>(new (std::nothrow) ZlibDecompressOper);
}
