// Fuzzes the product save document reader over an installed product, through the saves
// folder as the product loads it: any bytes are read without a fault, and what was read,
// written by the system's own save writer, reads again and writes the very same bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_save_xml_writer.h"
#include "fuzz/installed_product.h"

namespace fs = std::filesystem;

namespace {

const char kSaveFolder[] = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";

// Writes the product's saves as a save document into <scratch>/P/<szSaves>/<save folder>,
// replacing what an earlier input left there; empty when the writer refused.
std::string WriteBack(const CProductPtr& spProduct, const char* szSaves) {
  const fs::path folder = velmora_fuzz::InstalledProductDir() / szSaves / kSaveFolder;
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
  fs::create_directories(folder, ec);
  const fs::path file = folder / "product_save.xml";
  if (!CProductSaveXMLWriter::WriteProductFile(spProduct, CBWString(file.c_str()))) return std::string();
  return velmora_fuzz::ReadScratchFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CProductPtr spProduct = velmora_fuzz::LoadInstalledProduct();
  const auto doc =
      velmora_fuzz::WriteScratchFile(std::string("P/.savelayers/") + kSaveFolder + "/product_save.xml", data, size);
  if (!CProductSaveXMLParser::ParseSavesDirectory(CBWString(doc.parent_path().parent_path().c_str()), spProduct))
    return 0;
  // Only what the writer takes can be compared; a refusal names its reason in the log.
  const std::string strFirst = WriteBack(spProduct, "written-once");
  if (strFirst.empty()) return 0;
  CProductPtr spAgain = velmora_fuzz::LoadInstalledProduct();
  const fs::path again = velmora_fuzz::InstalledProductDir() / "written-once";
  const bool bReadAgain = CProductSaveXMLParser::ParseSavesDirectory(CBWString(again.c_str()), spAgain);
  if (!bReadAgain) velmora_fuzz::ShowDocument("written", strFirst);
  FUZZ_CHECK(bReadAgain);
  const std::string strSecond = WriteBack(spAgain, "written-twice");
  if (strSecond != strFirst) velmora_fuzz::ShowDocument("written again", strSecond);
  FUZZ_CHECK(strSecond == strFirst);
  return 0;
}
