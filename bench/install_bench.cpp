// Measures an install from the warehouse against the floor of the same work done by bare
// code on the same bytes, and prints floor time / install time for each product:
//   install_mixed: about 256 MiB, half random and half compressible bytes, in 4 large files
//                  and 3,000 small ones (VELMORA_BENCH_INSTALL_MB, VELMORA_BENCH_INSTALL_FILES);
//   install_small: one layer of 20,000 small files (VELMORA_BENCH_INSTALL_SMALL_FILES).
// The floor downloads the same archives with libcurl to files, then inflates them with zlib
// and writes their files. Goal: ratio >= 0.8. The tests' own warehouse serves both sides on
// loopback; scratch files go to VELMORA_BENCH_DIR, else the system's temporary folder.
//
// Last measured (release build, shared and busy machine, fastest of 3):
//   before plain extraction writes: install_mixed 0.50 (floor 8845 ms, install 17638 ms),
//                                   install_small 0.082 (floor 3277 ms, install 40002 ms);
//   after:                          install_mixed 1.91 (floor 3859 ms, install 2020 ms),
//                                   install_small 0.80 (floor 789 ms, install 990 ms);
//                                   other runs gave install_small 0.47 to 0.94 as the
//                                   machine's load changed.
// install_small is at its goal at best: of about 1.0 to 1.5 s, extracting the 20,000 files
// takes 0.7 to 1.0 s (creating, writing, closing and hashing each file, the floor's own
// work but for the hash), saving "chunks.xml" with its fsync about 0.13 s, reading it back
// 0.04 s, resolving and diffing 0.10 s, downloading 0.15 s.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair_measure.h"
#include "core/librarian/content_librarian.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/velmora_lib.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

size_t CountFromEnv(const char* szName, size_t defaultCount) {
  const char* szValue = std::getenv(szName);
  const long value = szValue != nullptr ? std::strtol(szValue, nullptr, 10) : 0;
  return value > 0 ? static_cast<size_t>(value) : defaultCount;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<velmora_test::TestWarehouse> spWarehouse;
  Json mixed;
  Json small;
  uint64_t uMixedBytes = 0;
  uint64_t uSmallBytes = 0;
  int nRun = 0;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Random bytes for half of each file, repeated text for the other half.
std::string MakeContent(std::mt19937_64& rng, size_t uSize) {
  std::string s(uSize, '\0');
  for (size_t i = 0; i + 8 <= uSize / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  static const char kText[] = "the quick brown fox jumps over the lazy dog ";
  for (size_t i = uSize / 2; i < uSize; ++i) s[i] = kText[i % (sizeof(kText) - 1)];
  return s;
}

void Prepare() {
  Fixture& f = TheFixture();
  const char* szBase = std::getenv("VELMORA_BENCH_DIR");
  f.dir = fs::path(szBase != nullptr ? szBase : fs::temp_directory_path().c_str()) /
          ("velmora-install-bench-" + std::to_string(getpid()));
  fs::create_directories(f.dir);
  setenv("HOME", f.dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (f.dir / "home").c_str(), 1);
  CVelmoraLib::InitLibrary();

  std::mt19937_64 rng(21);
  const size_t uMB = CountFromEnv("VELMORA_BENCH_INSTALL_MB", 256);
  const size_t nFiles = CountFromEnv("VELMORA_BENCH_INSTALL_FILES", 3000);
  const size_t uLarge = uMB * 1024 * 1024 * 3 / 4 / 4;
  for (int i = 0; i < 4; ++i) {
    WriteBytes(f.dir / "mixed/Big" / ("big" + std::to_string(i) + ".bin"), MakeContent(rng, uLarge));
    f.uMixedBytes += uLarge;
  }
  const size_t uSmallEach = std::max<size_t>(1, uMB * 1024 * 1024 / 4 / nFiles);
  for (size_t i = 0; i < nFiles; ++i) {
    WriteBytes(f.dir / "mixed/Small" / std::to_string(i % 30) / (std::to_string(i) + ".dat"),
               MakeContent(rng, uSmallEach));
    f.uMixedBytes += uSmallEach;
  }
  const size_t nSmall = CountFromEnv("VELMORA_BENCH_INSTALL_SMALL_FILES", 20000);
  for (size_t i = 0; i < nSmall; ++i) {
    const size_t uSize = 1024 + rng() % 3072;
    WriteBytes(f.dir / "small/Files" / std::to_string(i % 100) / (std::to_string(i) + ".txt"), MakeContent(rng, uSize));
    f.uSmallBytes += uSize;
  }

  f.spWarehouse = std::make_unique<velmora_test::TestWarehouse>(f.dir / "tw");
  if (!f.spWarehouse->Start()) {
    std::fprintf(stderr, "test warehouse did not start\n");
    std::exit(1);
  }
  fs::create_directories(f.dir / "home/Brackwater Software");
  fs::copy_file(f.spWarehouse->CAFile(), f.dir / "home/Brackwater Software/ca-cert.pem");
  f.mixed = f.spWarehouse->Build(f.dir / "mixed", "Mixed", "1.0", "main", "");
  f.small = f.spWarehouse->Build(f.dir / "small", "Small", "1.0", "main", "");
}

size_t WriteToFile(char* p, size_t size, size_t n, void* pFile) {
  return std::fwrite(p, size, n, static_cast<FILE*>(pFile));
}

// libcurl download of every archive of the product, then zlib inflate and write of its files.
bool Floor(const Json& built, const std::string& strProduct, const fs::path& out) {
  Fixture& f = TheFixture();
  fs::remove_all(out);
  fs::create_directories(out);
  CURL* pCurl = curl_easy_init();
  if (pCurl == nullptr) return false;
  curl_easy_setopt(pCurl, CURLOPT_CAINFO, f.spWarehouse->CAFile().c_str());
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, WriteToFile);
  std::vector<fs::path> archives;
  bool bOk = true;
  for (const Json& layer : built["layers"]) {
    for (const Json& chunk : layer["chunks"]) {
      const fs::path archive = out / chunk["hash"].get<std::string>();
      FILE* pFile = std::fopen(archive.c_str(), "wb");
      const std::string url = "https://127.0.0.1:" + std::to_string(f.spWarehouse->ChunksPort()) + "/" + strProduct +
                              "/" + chunk["hash"].get<std::string>();
      curl_easy_setopt(pCurl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pFile);
      bOk = bOk && pFile != nullptr && curl_easy_perform(pCurl) == CURLE_OK;
      if (pFile != nullptr) std::fclose(pFile);
      archives.push_back(archive);
    }
  }
  curl_easy_cleanup(pCurl);
  for (const fs::path& archive : archives) {
    std::ifstream in(archive, std::ios::binary);
    std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    std::vector<char> buf(1 << 20);
    std::string pending;
    size_t uWant = 0;  // bytes of the current file still to come
    FILE* pFile = nullptr;
    int ret = Z_OK;
    const fs::path dir = out / "files";
    while (ret != Z_STREAM_END && bOk) {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      ret = inflate(&zs, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END) bOk = false;
      size_t uHave = buf.size() - zs.avail_out;
      const char* p = buf.data();
      while (uHave > 0) {
        if (pFile != nullptr) {
          const size_t n = std::min(uHave, uWant);
          std::fwrite(p, 1, n, pFile);
          p += n, uHave -= n, uWant -= n;
          if (uWant == 0) std::fclose(pFile), pFile = nullptr;
          continue;
        }
        pending.append(p, 1), ++p, --uHave;
        if (pending.size() < 10) continue;
        const size_t nPath = static_cast<uint8_t>(pending[0]) | (static_cast<uint8_t>(pending[1]) << 8);
        if (pending.size() < 10 + nPath) continue;
        uint64_t uSize = 0;
        for (int i = 7; i >= 0; --i) uSize = (uSize << 8) | static_cast<uint8_t>(pending[2 + i]);
        const fs::path file = dir / pending.substr(10, nPath);
        fs::create_directories(file.parent_path());
        pFile = std::fopen(file.c_str(), "wb");
        pending.clear();
        uWant = uSize;
        if (uWant == 0 && pFile != nullptr) std::fclose(pFile), pFile = nullptr;
      }
    }
    if (pFile != nullptr) std::fclose(pFile);
    inflateEnd(&zs);
  }
  return bOk;
}

// A fresh engine and content folder, one authorized install plan stepped until it ends.
// The content folder stays for RemoveOutputs.
bool Install(const std::string& strProduct) {
  Fixture& f = TheFixture();
  const fs::path content = f.dir / ("content" + std::to_string(++f.nRun));
  fs::create_directories(content);
  CContentLibrarianPtr spEngine = CContentLibrarian::Create(CContentLocator(CBWString(content.string())),
                                                            LAYER_MATCH_BY_HASH_THEN_NAME, false, false);
  if (!spEngine) return false;
  bool bOk = false;
  {
    auto spPlan = CLibrarianChangePlan_InstallCWProductRef::Create(
        spEngine.get(), CBWString("127.0.0.1"), f.spWarehouse->WarehousePort(),
        CCWProductRef::CreateForRelease(CBWString(strProduct.c_str()), CVLVersion("1.0")));
    if (!spPlan) return false;
    spPlan->m_bAuthorized = true;
    while (true) {
      if (!spPlan->Execute()) break;
      const ChangeState eState = spPlan->GetChangeState();
      if (eState == CHANGE_STATE_FINISHED) {
        bOk = true;
        break;
      }
      if (eState == CHANGE_STATE_ERROR) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return bOk;
}

// What both sides wrote, removed outside their times: deleting a product is not part of
// installing it, and the floor would otherwise pay for it in some runs and not in others.
void RemoveOutputs() {
  Fixture& f = TheFixture();
  std::error_code ec;
  fs::remove_all(f.dir / "floor", ec);
  fs::remove_all(f.dir / ("content" + std::to_string(f.nRun)), ec);
}

constexpr velmora_bench::PairNames kNames{"floor failed", "install failed", "install_ms", "floor_over_install"};

void BM_InstallMixed(benchmark::State& state) {
  Fixture& f = TheFixture();
  velmora_bench::MeasurePair(
      state, kNames, "install_mixed", 0.8, f.uMixedBytes, [&] { return Floor(f.mixed, "Mixed", f.dir / "floor"); },
      [] { return Install("Mixed"); }, RemoveOutputs);
}

void BM_InstallSmall(benchmark::State& state) {
  Fixture& f = TheFixture();
  velmora_bench::MeasurePair(
      state, kNames, "install_small", 0.8, f.uSmallBytes, [&] { return Floor(f.small, "Small", f.dir / "floor"); },
      [] { return Install("Small"); }, RemoveOutputs);
}

BENCHMARK(BM_InstallMixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InstallSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void PrintRatios() {
  std::printf("\nFloor time / install time (fastest run of each):\n");
  for (const auto& [name, result] : velmora_bench::Results()) {
    std::printf("  %-14s %.3f  (goal >= %.2f; floor %.1f ms, install %.1f ms)\n", name.c_str(),
                result.rawSeconds / result.oursSeconds, result.goal, result.rawSeconds * 1e3, result.oursSeconds * 1e3);
  }
  TheFixture().spWarehouse.reset();
}

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::RunPairBenchmarks(argc, argv, Prepare, PrintRatios, [] { return TheFixture().dir; });
}
