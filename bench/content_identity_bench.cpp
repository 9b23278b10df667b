// Measures the content model's identity and document work against bare library code doing
// the same on the same bytes, and prints bare time / model time for each pair:
//   layer_hash:   20,000 files of 4 KiB hashed into a layer identity (goal >= 0.7) against
//                 one reused EVP context reading the same files;
//   chunks_load:  a chunks document of 200,000 file entries loaded (goal >= 0.5) against a
//                 bare expat parse of the same bytes.
// Counts come from VELMORA_BENCH_LAYER_FILES and VELMORA_BENCH_CHUNK_ENTRIES; scratch files
// go to VELMORA_BENCH_DIR, else the system's temporary folder, and are removed at the end.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/pair_measure.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/chunks_xml_writer.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"

namespace fs = std::filesystem;

namespace {

using velmora_bench::CountFromEnv;

// What Prepare makes and both benchmarks read; the counts are kept so that ModelChunksLoad can
// check its result against them.
struct Fixture {
  fs::path dir;
  fs::path layerDir;
  fs::path chunksFile;
  size_t layerFiles = 0;
  size_t chunkEntries = 0;
};

// One instance for the whole program, built on first use; its paths are empty until Prepare has
// run.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Makes the input of both pairs: a tree of small files for the layer hash and one chunks document
// for the load. It has to run before either benchmark.
void Prepare() {
  Fixture& f = TheFixture();
  f.dir = velmora_bench::MakeScratchFolder("velmora-identity-bench");
  f.layerDir = f.dir / "layer";
  f.layerFiles = CountFromEnv("VELMORA_BENCH_LAYER_FILES", 20000);
  f.chunkEntries = CountFromEnv("VELMORA_BENCH_CHUNK_ENTRIES", 200000);
  // A fixed seed gives the same file contents on each run, so runs can be compared.
  std::mt19937 random(20261213);
  std::string content(4096, '\0');
  // Names built by appending: GCC's optimiser warns falsely on "d" + a temporary string.
  const auto Name = [](const char* szPrefix, size_t n, const char* szSuffix) {
    std::string strName = szPrefix;
    strName += std::to_string(n);
    strName += szSuffix;
    return strName;
  };
  for (size_t i = 0; i < f.layerFiles; ++i) {
    for (char& c : content) c = static_cast<char>(random());
    // Spreads the files over 100 folders: file 12345 becomes d45/f12345.bin, and 20,000 files make
    // 200 in each folder.
    const fs::path sub = f.layerDir / Name("d", i % 100, "");
    fs::create_directories(sub);
    std::ofstream(sub / Name("f", i, ".bin"), std::ios::binary) << content;
  }
  CChunkPtr spChunk = CChunk::Create();
  // One hash serves for all entries, since the load only has to read it and no such files exist.
  const CBWString strHash("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (size_t i = 0; i < f.chunkEntries; ++i) {
    // Entry 1000 becomes data/dir003/file001000.dat with size 5096, as 1000 % 997 = 3 and 4096 +
    // 1000 = 5096. The index in the name keeps the paths distinct.
    spChunk->AddFile(CBWString::FormatString("data/dir%03zu/file%06zu.dat", i % 997, i), strHash, 4096 + i);
  }
  f.chunksFile = f.dir / "chunks.xml";
  CChunksXMLWriter::WriteChunksFile(ChunkVec(1, spChunk), CBWString(f.chunksFile.string()));
}

using velmora_bench::Results;
using velmora_bench::Work;

// Gives both pairs the same failure texts and column names, so only the name, the goal and the two
// pieces of work differ.
void MeasurePair(benchmark::State& state, const char* szName, double goal, const Work& raw, const Work& model) {
  static const velmora_bench::PairNames kNames{"bare code failed", "model failed", "model_ms", "raw_over_model"};
  velmora_bench::MeasurePair(state, kNames, szName, goal, 0, raw, model);
}

// Two lowercase digits per byte, high half first: 0x4f becomes "4f", so a 32-byte digest gives 64
// characters.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// The same identity with bare code: list, sort, hash each file with one reused context,
// then the chunk hash over paths and hashes and the layer hash over the chunk hash.
bool RawLayerHash(std::string& strOut) {
  const fs::path& base = TheFixture().layerDir;
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (e.is_regular_file()) paths.push_back(e.path().lexically_relative(base).string());
  }
  // A directory is listed in no fixed order, and the hashes below depend on the order, so the same
  // tree needs sorting to give the same identity.
  std::sort(paths.begin(), paths.end());
  EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
  // With 1 MiB of buffer a 4 KiB file takes one read, plus the one that returns 0 and ends the
  // loop.
  std::vector<char> buffer(1 << 20);
  std::vector<std::string> hashes;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  for (const std::string& path : paths) {
    std::FILE* pFile = std::fopen((base / path).c_str(), "rb");
    if (pFile == nullptr) return false;
    EVP_DigestInit_ex(pCtx, EVP_sha256(), nullptr);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pFile)) > 0) EVP_DigestUpdate(pCtx, buffer.data(), n);
    std::fclose(pFile);
    EVP_DigestFinal_ex(pCtx, digest, &digestLen);
    hashes.push_back(Hex(digest, digestLen));
  }
  // All paths go in first, then all file hashes as hex text, without separators; another order
  // would give another identity and fail the comparison in BM_LayerHash.
  EVP_DigestInit_ex(pCtx, EVP_sha256(), nullptr);
  for (const std::string& path : paths) EVP_DigestUpdate(pCtx, path.data(), path.size());
  for (const std::string& hash : hashes) EVP_DigestUpdate(pCtx, hash.data(), hash.size());
  EVP_DigestFinal_ex(pCtx, digest, &digestLen);
  const std::string chunkHash = Hex(digest, digestLen);
  // The layer hash covers the 64 hex characters of the chunk hash, not its 32 raw bytes.
  EVP_DigestInit_ex(pCtx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(pCtx, chunkHash.data(), chunkHash.size());
  EVP_DigestFinal_ex(pCtx, digest, &digestLen);
  EVP_MD_CTX_free(pCtx);
  strOut = Hex(digest, digestLen);
  return true;
}

// Lists the files, makes one chunk of them, adds it to a layer and has the layer compute its
// hashes. The chunk must be added before UpdateHashesAndSizes, because the layer's hash depends on
// it.
bool ModelLayerHash(std::string& strOut) {
  const CBWString strDir(TheFixture().layerDir.string());
  CChunk::PathVec vecPaths;
  if (!CChunk::Helper_GenerateFilesInDir(strDir, CBWString(), vecPaths)) return false;
  CLayerPtr spLayer = CLayer::CreateFromDirOnly(strDir, true);
  CChunkPtr spChunk = CChunk::Create(strDir, vecPaths);
  if (!spChunk || !spLayer->AddChunk(spChunk) || !spLayer->UpdateHashesAndSizes()) return false;
  strOut = spLayer->GetHash().GetUTF8();
  return true;
}

// The model's work succeeds only when its identity equals the bare one, so a fast but different
// result is a failure. This needs the bare work to have run first, as strRaw is empty until then.
void BM_LayerHash(benchmark::State& state) {
  std::string strRaw;
  std::string strModel;
  MeasurePair(
      state, "layer_hash", 0.7, [&] { return RawLayerHash(strRaw); },
      [&] { return ModelLayerHash(strModel) && strModel == strRaw; });
}

// Empty handlers make expat report each element as it would to a real reader, while nothing is
// built from it.
void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}

// Opening at the end makes tellg give the file's size, so the buffer is allocated once. The
// reading is part of the measured work, as the model also starts from the file.
bool RawChunksParse() {
  std::ifstream in(TheFixture().chunksFile, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, NoStart, NoEnd);
  // XML_TRUE marks this as the last piece, so an unfinished document is an error. The length is
  // passed as an int, which limits the document to less than 2 GiB.
  const bool bOk = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return bOk;
}

// Checks for the one chunk and the number of entries Prepare wrote, so a load that drops entries
// fails instead of looking fast.
bool ModelChunksLoad() {
  ChunkVec vecChunks;
  if (!CChunksXMLParser::ParseChunksFile(CBWString(TheFixture().chunksFile.string()), vecChunks)) return false;
  return vecChunks.size() == 1 && vecChunks[0]->GetFiles().size() == TheFixture().chunkEntries;
}

void BM_ChunksLoad(benchmark::State& state) { MeasurePair(state, "chunks_load", 0.5, RawChunksParse, ModelChunksLoad); }

// Manual time means the reported figure is the one the measurement sets, not the length of the
// whole loop body; the count is fixed at 5 iterations.
BENCHMARK(BM_LayerHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ChunksLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A ratio above 1 means the model is faster than the bare code: 70 ms bare against 100 ms for the
// model gives 0.700. The goal is printed beside it, and nothing is judged here.
void PrintRatios() {
  std::printf("\nBare code time / model time (fastest run of each):\n");
  for (const auto& [name, result] : Results()) {
    std::printf("  %-12s %.3f  (goal >= %.2f; bare %.1f ms, model %.1f ms)\n", name.c_str(),
                result.rawSeconds / result.oursSeconds, result.goal, result.rawSeconds * 1e3, result.oursSeconds * 1e3);
  }
}

}  // namespace

// The folder is handed over as a function because its path is not known until Prepare has run.
int main(int argc, char** argv) {
  return velmora_bench::RunPairBenchmarks(argc, argv, Prepare, PrintRatios, [] { return TheFixture().dir; });
}
