// Fuzzes the layers document reader, fed in pieces as the warehouse's replies arrive: any
// bytes are read without a fault, and every layer and chunk it hands over is whole.
#include <cstddef>
#include <cstdint>

#include "core/content_files/layers_xml_parser.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SortedLayerMap mapLayers;
  CLayersXMLParser objParser(mapLayers);
  if (!velmora_fuzz::ParseDocument(objParser, data, size)) return 0;
  for (const auto& [strHash, spLayer] : mapLayers) {
    FUZZ_CHECK(spLayer != nullptr);
    for (const CChunkPtr& spChunk : spLayer->GetChunks()) FUZZ_CHECK(spChunk != nullptr);
  }
  return 0;
}
