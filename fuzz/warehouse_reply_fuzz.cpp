// Fuzzes the warehouse's product and layer manifest replies as the HTTP reply handler feeds
// them to their readers, in pieces of any size with the end known only once the body has
// arrived: any bytes are read without a fault, and how the body is cut into pieces never
// changes what is read, nor whether the document is accepted (a body cut short is not).
//
// Input: byte 0 picks the document (even: product, odd: layers), byte 1 the piece size
// (0 for 256), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/content_files/layers_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/warehouse/http_response_handler.h"
#include "fuzz/fuzz_support.h"

namespace {

// Feeds the body as the HTTP handler does, then ends the document once the body is over.
bool FeedReply(CPindleParser& rParser, const CHttpReplyLimit& rLimit, const uint8_t* data, size_t size, size_t nPiece) {
  FUZZ_CHECK(rParser.StartParsing("reply"));
  CHttpResponseHandler_XML objHandler(&rParser, rLimit);
  for (size_t nAt = 0; nAt < size; nAt += nPiece) {
    const size_t nLength = std::min(nPiece, size - nAt);
    if (!objHandler.ReceiveData(nullptr, const_cast<uint8_t*>(data + nAt), nLength)) return false;
  }
  return rParser.FinishParsing();
}

std::string Describe(const SortedLayerMap& mapLayers) {
  std::string str;
  for (const auto& [strHash, spLayer] : mapLayers) {
    FUZZ_CHECK(spLayer != nullptr);
    str += std::string(strHash.GetUTF8()) + "{";
    for (const CChunkPtr& spChunk : spLayer->GetChunks()) {
      FUZZ_CHECK(spChunk != nullptr);
      str += std::string(spChunk->GetHash().GetUTF8()) + ":" + std::to_string(spChunk->GetFiles().size()) + ",";
    }
    str += "}";
  }
  return str;
}

std::string Describe(const CProduct& objProduct) {
  std::string str = std::string(objProduct.GetName().GetUTF8()) + "|";
  for (const auto& [strHash, spLayer] : objProduct.GetLayers()) str += std::string(strHash.GetUTF8()) + ",";
  PlayableVec vecPlayables;
  FUZZ_CHECK(objProduct.GetAllPlayables(vecPlayables));
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    FUZZ_CHECK(spPlayable != nullptr);
    str += "|" + std::string(spPlayable->GetHash().GetUTF8());
  }
  return str;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool bLayers = (data[0] & 1) != 0;
  const size_t nPiece = data[1] == 0 ? 256 : data[1];
  data += 2;
  size -= 2;
  if (bLayers) {
    SortedLayerMap mapWhole;
    SortedLayerMap mapPieces;
    bool bWhole = false;
    {
      CLayersXMLParser objParser(mapWhole);
      bWhole = velmora_fuzz::ParseDocument(objParser, data, size);
    }
    CLayersXMLParser objParser(mapPieces);
    const bool bPieces = FeedReply(objParser, kReplyLimitLayerManifest, data, size, nPiece);
    FUZZ_CHECK(bWhole == bPieces);
    if (bWhole) FUZZ_CHECK(Describe(mapWhole) == Describe(mapPieces));
  } else {
    CProductPtr spWhole = CProduct::Create();
    CProductPtr spPieces = CProduct::Create();
    bool bWhole = false;
    {
      CProductXMLParser objParser(spWhole);
      bWhole = velmora_fuzz::ParseDocument(objParser, data, size);
    }
    CProductXMLParser objParser(spPieces);
    const bool bPieces = FeedReply(objParser, kReplyLimitProductDocument, data, size, nPiece);
    FUZZ_CHECK(bWhole == bPieces);
    if (bWhole) FUZZ_CHECK(Describe(*spWhole) == Describe(*spPieces));
  }
  return 0;
}
