// Fuzzes the warehouse's replies that are kept in memory as text: the chunk server list
// (download locations) and the body of an error reply, which is logged line by line. Any
// bytes in pieces of any size are taken without a fault; a body within its kind's bound is
// kept whole (up to its first zero byte), and one past it is refused at the first piece
// that crosses the bound, never kept.
//
// Input: byte 0 picks the reply (even: download locations, odd: error), byte 1 the piece
// size (0 for 256), bytes 2 and 3 (little-endian) repeat the body that many times over, so
// bodies past the bounds are reached; then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/warehouse/http_response_handler.h"
#include "fuzz/fuzz_support.h"

namespace {

// Feeds the body repeated nTimes in pieces; true when every piece was taken.
bool Feed(CHttpResponseHandler& rHandler, const std::string& strBody, size_t nTimes, size_t nPiece) {
  std::string strPiece;
  for (size_t nCopy = 0; nCopy < nTimes; ++nCopy) {
    for (size_t nAt = 0; nAt < strBody.size(); nAt += nPiece) {
      strPiece.assign(strBody, nAt, nPiece);
      if (!rHandler.ReceiveData(nullptr, strPiece.data(), strPiece.size())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool bError = (data[0] & 1) != 0;
  const size_t nPiece = data[1] == 0 ? 256 : data[1];
  const size_t nTimes = std::max<size_t>(1, data[2] | (size_t{data[3]} << 8));
  const std::string strBody(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t nTotal = strBody.size() * nTimes;

  if (bError) {
    CHttpResponseHandler_Error objHandler;
    objHandler.m_vecHeaders.push_back(CBWString("HTTP/1.1 500 Internal Server Error\r\n"));
    const bool bTaken = Feed(objHandler, strBody, nTimes, nPiece);
    FUZZ_CHECK(bTaken == (nTotal <= kReplyLimitErrorBody.nMaxBytes));
    // Logged as far as it came, whether it ended at its bound or not.
    objHandler.LogResponse(500, CBWString("http://warehouse.test/x"));
    CBWString strKept;
    FUZZ_CHECK(objHandler.GetResponse(strKept));
    FUZZ_CHECK(strKept.size() <= kReplyLimitErrorBody.nMaxBytes);
    return 0;
  }
  CHttpResponseHandler_Buffer objHandler(kReplyLimitDownloadLocations);
  const bool bTaken = Feed(objHandler, strBody, nTimes, nPiece);
  FUZZ_CHECK(bTaken == (nTotal <= kReplyLimitDownloadLocations.nMaxBytes));
  CBWString strKept;
  FUZZ_CHECK(objHandler.GetResponse(strKept));
  FUZZ_CHECK(strKept.size() <= kReplyLimitDownloadLocations.nMaxBytes);
  if (bTaken) {
    std::string strWhole;
    for (size_t n = 0; n < nTimes; ++n) strWhole += strBody;
    const std::string strExpected = strWhole.substr(0, strWhole.find('\0'));
    FUZZ_CHECK(std::string(strKept.data(), strKept.size()) == strExpected);
    // As the client reads the list: lines, each a server or not.
    for (const CBWString& strLine : strKept.TrimWhitespace().Split("\n")) (void)strLine.StartsWith("https://");
  }
  return 0;
}
