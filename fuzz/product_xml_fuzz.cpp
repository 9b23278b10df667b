// Fuzzes the product document reader: any bytes are read without a fault, and a document
// that was accepted, written back by the system's own writer, reads again and writes the
// very same bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/content_files/product_xml_parser.h"
#include "core/content_files/product_xml_writer.h"
#include "core/model/product.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

CProductPtr NewProduct() {
  CProductPtr spProduct = CProduct::Create();
  spProduct->SetProductDirectory(CBWString((velmora_fuzz::ScratchDir() / "A").string()));
  spProduct->SetProductFile(CProduct::ms_strDefaultProductFilename);
  return spProduct;
}

std::string WriteBack(CProduct* pProduct) {
  const fs::path path = velmora_fuzz::ScratchDir() / "A" / "written.xml";
  std::error_code ec;
  fs::remove(path, ec);
  FUZZ_CHECK(CProductXMLWriter::WriteProductFile(pProduct, CBWString(path.string())));
  return velmora_fuzz::ReadScratchFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  // Saves stay in the product document, so the reader takes every playable type.
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
  fs::create_directories(velmora_fuzz::ScratchDir() / "A");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CProductPtr spProduct = NewProduct();
  {
    CProductXMLParser objParser(spProduct);
    if (!velmora_fuzz::ParseDocument(objParser, data, size)) return 0;
  }
  const std::string strFirst = WriteBack(spProduct.get());
  CProductPtr spAgain = NewProduct();
  CProductXMLParser objParser(spAgain);
  const bool bReadAgain =
      velmora_fuzz::ParseDocument(objParser, reinterpret_cast<const uint8_t*>(strFirst.data()), strFirst.size());
  if (!bReadAgain) velmora_fuzz::ShowDocument("written", strFirst);
  FUZZ_CHECK(bReadAgain);
  const std::string strSecond = WriteBack(spAgain.get());
  if (strSecond != strFirst) velmora_fuzz::ShowDocument("written again", strSecond);
  FUZZ_CHECK(strSecond == strFirst);
  return 0;
}
