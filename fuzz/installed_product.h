// A product installed in the fuzz target's scratch folder, for the documents that add to a
// loaded product (saves and mods): "Game" with releases 1.0 and 2.0, each holding a layer
// "Bin" and a standard playable "Main" that plays it.
//
// Used by one fuzz target's thread; each call gives a fresh product.
#pragma once

#include <filesystem>
#include <string>

#include "core/model/product.h"
#include "fuzz/fuzz_support.h"

namespace velmora_fuzz {

inline const char kInstalledProductDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n"
    "<release version=\"1.0\">\n"
    "<layer hash=\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\" size=\"10\" name=\"Bin\"/>\n"
    "<playable hash=\"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\" owner=\"maker\" "
    "type=\"standard\" name=\"Main\" version=\"1.0\">\n<parameters>--main</parameters>\n<layer name=\"Bin\"/>\n"
    "</playable>\n</release>\n"
    "<release version=\"2.0\">\n"
    "<layer hash=\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\" size=\"10\" name=\"Bin\"/>\n"
    "<playable hash=\"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\" owner=\"maker\" "
    "type=\"standard\" name=\"Main\" version=\"1.0\">\n<parameters>--main</parameters>\n<layer name=\"Bin\"/>\n"
    "</playable>\n</release>\n"
    "</product>\n";

// The product folder: <scratch>/P.
inline std::filesystem::path InstalledProductDir() { return ScratchDir() / "P"; }

// A product bound to <scratch>/P/product.xml and loaded from it (neither saves nor mods).
inline CProductPtr LoadInstalledProduct() {
  const std::filesystem::path file = InstalledProductDir() / "product.xml";
  if (!std::filesystem::exists(file))
    WriteScratchFile("P/product.xml", reinterpret_cast<const uint8_t*>(kInstalledProductDocument),
                     sizeof(kInstalledProductDocument) - 1);
  CProductPtr spProduct = CProduct::CreateFromFile(CBWString(file.string()));
  FUZZ_CHECK(spProduct != nullptr);
  FUZZ_CHECK(spProduct->LoadProduct(0));
  return spProduct;
}

}  // namespace velmora_fuzz
