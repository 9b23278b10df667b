// Fuzzes the product save document reader over an installed product, through the saves
// folder as the product loads it: any bytes are read without a fault.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/content_files/product_save_xml_parser.h"
#include "fuzz/installed_product.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CProductPtr spProduct = velmora_fuzz::LoadInstalledProduct();
  const auto doc =
      velmora_fuzz::WriteScratchFile("P/.savelayers/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/product_save.xml", data, size);
  (void)CProductSaveXMLParser::ParseSavesDirectory(CBWString(doc.parent_path().parent_path().string()), spProduct);
  return 0;
}
