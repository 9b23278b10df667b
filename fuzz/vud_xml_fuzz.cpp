// Fuzzes the update descriptor reader as the update page feeds it: the document arrives in
// small pieces, with pieces out of place now and then that must be refused without effect.
// Any bytes are read without a fault, and the pieces give the very same outcome and
// description as the whole document read at once.
#include <cstddef>
#include <cstdint>

#include "core/plugin_gateway/vud_desc.h"
#include "core/plugin_gateway/vud_loader.h"
#include "core/plugin_gateway/vud_xml_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameDesc(const CVUDDesc& a, const CVUDDesc& b) {
  return a.GetProductName() == b.GetProductName() && a.GetPlayableName() == b.GetPlayableName() &&
         a.GetPlayableType() == b.GetPlayableType() && a.GetCWServer() == b.GetCWServer() &&
         a.GetCWPort() == b.GetCWPort() && a.GetPointer() == b.GetPointer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CVUDLoader objLoader;
  FUZZ_CHECK(objLoader.StartIncrementalLoad("fuzz.vud", static_cast<int>(size)));
  const bool bPieces = velmora_fuzz::FeedInSmallPieces(data, size, [&](const void* pvBuffer, int nOffset, int nLength) {
    return static_cast<CIncrementalXMLFeed::Result>(objLoader.ParseData(pvBuffer, nOffset, nLength));
  });

  const CVUDDescPtr spWhole = CVUDDesc::Create();
  CVUDXMLParser objParser(spWhole.get());
  const bool bWhole = velmora_fuzz::ParseDocument(objParser, data, size);
  FUZZ_CHECK(bPieces == bWhole);
  if (bPieces) FUZZ_CHECK(SameDesc(*objLoader.GetVUDDesc(), *spWhole));
  return 0;
}
