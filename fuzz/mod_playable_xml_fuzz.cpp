// Fuzzes the mod playable document reader over an installed product, through the mods
// folder as the product loads it: any bytes are read without a fault.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/content_files/mod_playable_xml_parser.h"
#include "fuzz/installed_product.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CProductPtr spProduct = velmora_fuzz::LoadInstalledProduct();
  velmora_fuzz::WriteScratchFile("Mods/bigheads/mod_playable.xml", data, size);
  (void)CModPlayableXMLParser::ParseModsDirectory(CBWString((velmora_fuzz::ScratchDir() / "Mods").string()), spProduct);
  return 0;
}
