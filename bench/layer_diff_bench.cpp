// Measures the layer diff against bare code doing the same work on the same files, and
// prints bare time / diff time for each pair:
//   diff_small, diff_large:           the diff without hashing (goal >= 0.5) against a plain
//                                     walk that stats every file;
//   diff_hash_small, diff_hash_large: the diff with hashing (goal >= 0.8) against a walk that
//                                     reads every file whole into one reused EVP context.
// "small" is a layer of 20,000 files of 1 to 4 KiB in 100 folders (VELMORA_BENCH_DIFF_FILES);
// "large" is a layer of 4 files of 64 MiB (VELMORA_BENCH_DIFF_LARGE_FILES,
// VELMORA_BENCH_DIFF_LARGE_MB). The installed layer's chunk list is already loaded, as the
// installed-product store holds it. Scratch files go to VELMORA_BENCH_DIR, else the
// system's temporary folder, and are removed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/pair_measure.h"
#include "common/hash/sha256_hasher.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/layer_diff.h"

namespace fs = std::filesystem;

namespace {

using velmora_bench::CountFromEnv;

struct Tree {
  fs::path dir;
  CLayerPtr spWanted;
  CLayerPtr spInstalled;
  uint64_t uBytes = 0;
};

struct Fixture {
  fs::path dir;
  Tree small;
  Tree large;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

CBWString HashOf(const std::string& content) {
  CSHA256Hasher hasher;
  hasher.StartHashing();
  hasher.ConsumeData(content.data(), content.size());
  hasher.FinishHashing();
  return hasher.GetHash();
}

// Writes the files and builds the wanted layer (chunks of up to 100 files) and the
// installed layer, whose chunk list records the same files.
void MakeTree(Tree& tree, const fs::path& dir, size_t nFiles, size_t (*fnSize)(size_t, std::mt19937&)) {
  tree.dir = dir;
  const CBWString strDir(dir.string());
  tree.spWanted = CLayer::CreateFromDirOnly(strDir, true);
  tree.spInstalled = CLayer::CreateFromDirOnly(strDir, true);
  std::mt19937 random(20261213);
  CChunkPtr spWantedChunk;
  CChunkPtr spInstalledChunk;
  for (size_t i = 0; i < nFiles; ++i) {
    std::string content(fnSize(i, random), '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string rel = CBWString::FormatString("d%zu/f%zu.bin", i % 100, i).GetUTF8();
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << content;
    tree.uBytes += content.size();
    if (i % 100 == 0) {
      spWantedChunk = CChunk::Create();
      spWantedChunk->SetHash(CBWString::FormatString("%064zx", i));
      tree.spWanted->AddChunk(spWantedChunk);
      spInstalledChunk = CChunk::Create();
      spInstalledChunk->SetHash(CBWString::FormatString("%064zx", i));
      tree.spInstalled->AddChunk(spInstalledChunk);
    }
    const CBWString strHash = HashOf(content);
    spWantedChunk->AddFile(CBWString(rel.c_str()), strHash, content.size());
    spInstalledChunk->AddFile(CBWString(rel.c_str()), strHash, content.size());
  }
}

void Prepare() {
  Fixture& f = TheFixture();
  f.dir = velmora_bench::MakeScratchFolder("velmora-diff-bench");
  static size_t s_uLargeBytes = CountFromEnv("VELMORA_BENCH_DIFF_LARGE_MB", 64) << 20;
  MakeTree(f.small, f.dir / "small", CountFromEnv("VELMORA_BENCH_DIFF_FILES", 20000),
           [](size_t, std::mt19937& random) -> size_t { return 1024 + random() % 3072; });
  MakeTree(f.large, f.dir / "large", CountFromEnv("VELMORA_BENCH_DIFF_LARGE_FILES", 4),
           [](size_t, std::mt19937&) -> size_t { return s_uLargeBytes; });
}

using velmora_bench::Results;
using velmora_bench::Work;

void MeasurePair(benchmark::State& state, const char* szName, double goal, uint64_t uBytes, const Work& raw,
                 const Work& diff) {
  static const velmora_bench::PairNames kNames{"bare code failed", "diff failed", "diff_ms", "raw_over_diff"};
  velmora_bench::MeasurePair(state, kNames, szName, goal, uBytes, raw, diff);
}

// The bare walk: every regular file below the folder, stat'ed.
bool RawWalk(const fs::path& dir, const std::function<bool(const fs::path&, uint64_t)>& fnFile) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && !fnFile(it->path(), static_cast<uint64_t>(st.st_size))) return false;
  }
  return !ec;
}

bool RawStatWalk(const Tree& tree) {
  uint64_t uTotal = 0;
  if (!RawWalk(tree.dir, [&](const fs::path&, uint64_t uSize) {
        uTotal += uSize;
        return true;
      }))
    return false;
  return uTotal == tree.uBytes;
}

bool RawHashWalk(const Tree& tree) {
  EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
  static std::vector<char> s_buffer(1 << 20);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  uint64_t uTotal = 0;
  const bool bOk = RawWalk(tree.dir, [&](const fs::path& path, uint64_t) {
    std::FILE* pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr) return false;
    EVP_DigestInit_ex(pCtx, EVP_sha256(), nullptr);
    size_t n;
    while ((n = std::fread(s_buffer.data(), 1, s_buffer.size(), pFile)) > 0) {
      EVP_DigestUpdate(pCtx, s_buffer.data(), n);
      uTotal += n;
    }
    std::fclose(pFile);
    EVP_DigestFinal_ex(pCtx, digest, &digestLen);
    return true;
  });
  EVP_MD_CTX_free(pCtx);
  return bOk && uTotal == tree.uBytes;
}

bool Diff(const Tree& tree, bool bHash) {
  CLayerDiffPtr spDiff = CLayerDiff::Create(tree.spWanted, tree.spInstalled, bHash, false);
  return spDiff && spDiff->IsEmpty();
}

void BM_DiffSmall(benchmark::State& state) {
  const Tree& t = TheFixture().small;
  MeasurePair(
      state, "diff_small", 0.5, 0, [&] { return RawStatWalk(t); }, [&] { return Diff(t, false); });
}

void BM_DiffLarge(benchmark::State& state) {
  const Tree& t = TheFixture().large;
  MeasurePair(
      state, "diff_large", 0.5, 0, [&] { return RawStatWalk(t); }, [&] { return Diff(t, false); });
}

void BM_DiffHashSmall(benchmark::State& state) {
  const Tree& t = TheFixture().small;
  MeasurePair(
      state, "diff_hash_small", 0.8, t.uBytes, [&] { return RawHashWalk(t); }, [&] { return Diff(t, true); });
}

void BM_DiffHashLarge(benchmark::State& state) {
  const Tree& t = TheFixture().large;
  MeasurePair(
      state, "diff_hash_large", 0.8, t.uBytes, [&] { return RawHashWalk(t); }, [&] { return Diff(t, true); });
}

BENCHMARK(BM_DiffSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DiffLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DiffHashSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DiffHashLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void PrintRatios() {
  std::printf("\nBare code time / diff time (fastest run of each):\n");
  for (const auto& [name, result] : Results()) {
    std::printf("  %-16s %.3f  (goal >= %.2f; bare %.1f ms, diff %.1f ms)\n", name.c_str(),
                result.rawSeconds / result.oursSeconds, result.goal, result.rawSeconds * 1e3, result.oursSeconds * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::RunPairBenchmarks(argc, argv, Prepare, PrintRatios, [] { return TheFixture().dir; });
}
