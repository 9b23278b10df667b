// Fuzzes the chunk archive reader through CChunk::ExtractArchive: whatever the archive
// holds, nothing is written outside the destination, what is reported as extracted is
// there, and uninstalling the chunk removes it again without touching anything else.
//
// Input: one control byte, then the archive. Bit 0 set: the bytes are the archive file as
// it is; clear: they are the record stream, compressed here so that the fuzzer can work
// on the records themselves.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/model/chunk.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const char kSentinelText[] = "outside the destination";

std::string Compress(const uint8_t* data, size_t size) {
  uLongf bound = compressBound(size);
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, data, size, 1) != Z_OK) return std::string();
  out.resize(bound);
  return out;
}

// Every entry of the run folder is the archive, the sentinel, the destination or below it.
void CheckNothingOutside(const fs::path& run, const fs::path& dest) {
  for (const fs::directory_entry& entry : fs::directory_iterator(run)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "archive.z" || name == "sentinel.txt" || name == "dest");
  }
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(dest)));
  FUZZ_CHECK(fs::file_size(run / "sentinel.txt") == sizeof(kSentinelText) - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fs::path run = velmora_fuzz::ScratchDir() / "run";
  const fs::path dest = run / "dest";
  std::error_code ec;
  fs::remove_all(run, ec);
  fs::create_directories(dest);
  velmora_fuzz::WriteScratchFile("run/sentinel.txt", reinterpret_cast<const uint8_t*>(kSentinelText),
                                 sizeof(kSentinelText) - 1);
  std::string archive;
  if ((data[0] & 1u) != 0)
    archive.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  else
    archive = Compress(data + 1, size - 1);
  const fs::path archivePath =
      velmora_fuzz::WriteScratchFile("run/archive.z", reinterpret_cast<const uint8_t*>(archive.data()), archive.size());

  CChunkPtr spChunk = CChunk::ExtractArchive(CBWString(archivePath.c_str()), CBWString(dest.c_str()));
  CheckNothingOutside(run, dest);
  if (spChunk) {
    for (const CChunk::File& file : spChunk->GetFiles()) {
      const fs::path path = dest / file.m_strPath.GetUTF8();
      FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(path)));
      FUZZ_CHECK(fs::file_size(path) == file.m_uSize);
    }
    spChunk->Uninstall();
    CheckNothingOutside(run, dest);
    // An archive may list one path twice; uninstalling still leaves nothing behind.
    FUZZ_CHECK(fs::is_empty(dest));
  }
  return 0;
}
