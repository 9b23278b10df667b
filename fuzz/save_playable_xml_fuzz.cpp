// Fuzzes the save playable document reader over an installed product, through the saves
// folder as the product loads it: any bytes are read without a fault.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/content_files/save_playable_xml_parser.h"
#include "fuzz/installed_product.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_USER_DIR;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CProductPtr spProduct = velmora_fuzz::LoadInstalledProduct();
  const fs::path saves = velmora_fuzz::ScratchDir() / "Saves";
  velmora_fuzz::WriteScratchFile("Saves/slot1/save_playable.xml", data, size);
  (void)CSavePlayableXMLParser::ParseSavesDirectory(CBWString(saves.string()), spProduct);
  return 0;
}
