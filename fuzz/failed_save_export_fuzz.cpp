// Fuzzes the failed-save export reader: any bytes are read without a fault; a refused
// export leaves the destination folder exactly as it was, and no export, accepted or not,
// leaves anything beside the destination or writes outside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/streams/mem_map_file_stream.h"
#include "core/librarian/file_compressor.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const char kKeptText[] = "kept";

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> set;
  for (const auto& entry : fs::directory_iterator(dir)) set.insert(entry.path().filename().string());
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path scratch = velmora_fuzz::ScratchDir();
  const fs::path saves = scratch / "saves";
  const fs::path dest = saves / "save";
  std::error_code ec;
  fs::remove_all(saves, ec);
  fs::create_directories(dest);
  velmora_fuzz::WriteScratchFile("saves/save/keep", reinterpret_cast<const uint8_t*>(kKeptText), sizeof(kKeptText) - 1);
  const fs::path input = velmora_fuzz::WriteScratchFile("save.export", data, size);
  const std::set<std::string> before = Names(scratch);

  bool bRead = false;
  {
    CMemMapFileStream objInput;
    if (objInput.Open(CBWString(input.string())))
      bRead = CFileCompressor::DecompressFilesToDir(CBWString(dest.string()), &objInput);
  }
  FUZZ_CHECK(Names(scratch) == before);
  FUZZ_CHECK(Names(saves) == std::set<std::string>{"save"});
  if (!bRead) {
    FUZZ_CHECK(Names(dest) == std::set<std::string>{"keep"});
    FUZZ_CHECK(velmora_fuzz::ReadScratchFile(dest / "keep") == kKeptText);
  }
  return 0;
}
