// Installed products for the save and mod document tests: product "Game" in <tmp>/P with
// releases that each hold a layer "Bin" and a standard playable "Main" playing it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/content_files/product_xml_parser.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

namespace velmora_test {

inline const std::string kHashBin(64, 'b');
inline const std::string kHashMain(64, 'c');

// A product document: for each version a release with layer Bin and playable Main 1.0.
inline std::string InstalledProductDocument(const std::vector<std::string>& vecVersions,
                                            const std::string& strParameters = "--main") {
  std::string strDoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n";
  for (const std::string& strVersion : vecVersions) {
    strDoc += "<release version=\"" + strVersion + "\">\n";
    strDoc += "<layer hash=\"" + kHashBin + "\" size=\"10\" name=\"Bin\"/>\n";
    strDoc += "<playable hash=\"" + kHashMain + "\" owner=\"maker\" type=\"standard\" name=\"Main\" version=\"1.0\">\n";
    strDoc += "<parameters>" + strParameters + "</parameters>\n<layer name=\"Bin\"/>\n</playable>\n";
    strDoc += "</release>\n";
  }
  return strDoc + "</product>\n";
}

// Writes the document to <folder>/product.xml and reads it into a product bound to it.
inline CProductPtr LoadInstalledProduct(const std::filesystem::path& folder,
                                        const std::vector<std::string>& vecVersions, uint32_t uiFlags = 0) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "product.xml";
  {
    FILE* pFile = std::fopen(file.c_str(), "wb");
    const std::string strDoc = InstalledProductDocument(vecVersions);
    std::fwrite(strDoc.data(), 1, strDoc.size(), pFile);
    std::fclose(pFile);
  }
  CProductPtr spProduct = CProduct::CreateFromFile(CBWString(file.string()));
  if (!spProduct || !spProduct->LoadProduct(uiFlags)) return nullptr;
  return spProduct;
}

}  // namespace velmora_test
