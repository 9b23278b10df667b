// Measures each stream adapter against its raw library doing the same work on the same
// bytes, and prints adapter throughput / raw throughput for each pair (goal: >= 0.9).
//
// Sizes in MiB come from the environment: VELMORA_BENCH_SHA_MIB (default 256),
// VELMORA_BENCH_ZLIB_MIB (64), VELMORA_BENCH_BZIP2_MIB (32). Scratch files go to
// VELMORA_BENCH_DIR, else the system's temporary folder; they are removed at the end.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/pair_measure.h"
#include "common/compression/bzip2_compressor.h"
#include "common/compression/bzip2_decompressor.h"
#include "common/compression/zlib_decompressor.h"
#include "common/hash/sha256_hasher.h"
#include "common/streams/data_consumer.h"
#include "common/streams/data_producer.h"

namespace {

// A shared Fixture holds the inputs and one scratch output buffer; Prepare fills it and has to run
// before a benchmark body does. Each benchmark wraps the same job in two Work lambdas, one calling
// the raw library and one going through an adapter, and hands both to MeasurePair. A lambda
// returns false when its output does not have the expected length or a call fails. CBufferProducer
// and CBufferConsumer sit between the adapters and plain memory, so the stream side costs little
// more than pointer arithmetic. PrintRatios then turns the collected times into throughput ratios.
constexpr size_t kMiB = 1024 * 1024;

// An unset, non-numeric, zero or negative value falls back to the default, so the result stays at
// least 1 MiB for the defaults used here. For example "128" gives 128 * 1048576 = 134217728 bytes.
size_t SizeFromEnv(const char* szName, size_t defaultMiB) {
  const char* szValue = std::getenv(szName);
  const long value = szValue != nullptr ? std::strtol(szValue, nullptr, 10) : 0;
  return (value > 0 ? static_cast<size_t>(value) : defaultMiB) * kMiB;
}

// Text-like bytes with some noise: compresses roughly as content files do.
std::string MakeBytes(size_t size) {
  static const char* const kWords[] = {"layer ", "chunk ", "product ",         "release ", "playable ",
                                       "save ",  "\n",     "<element name=\"", "\"/>",     "0.1.2 "};
  std::string out;
  out.reserve(size + 32);
  // The fixed seed makes each call replay the same sequence, so runs are comparable and a shorter
  // result is a prefix of a longer one.
  std::mt19937 random(20261213);
  while (out.size() < size) {
    const uint32_t r = random();
    // The low three bits decide the kind and the bits from 8 up decide the content. About one draw
    // in eight adds a raw byte: 0x308 has low bits 0 and adds byte 0x03, while 0x30D has low bits
    // 5 and adds word 3, "release ".
    if ((r & 7) == 0) {
      out.push_back(static_cast<char>(r >> 8));
    } else {
      out.append(kWords[(r >> 8) % 10]);
    }
  }
  // The last word can overshoot by up to 14 bytes, as the longest has 15; the 32 spare bytes
  // reserved above absorb that without a reallocation.
  out.resize(size);
  return out;
}

// Lends slices of bytes it does not own, as a memory-mapped file would.
class CBufferProducer : public CDataProducer {
 public:
  CBufferProducer(const char* pData, size_t size) : m_pData(pData), m_size(size) {}
  bool HasMoreDataToProduce() const override { return m_pos < m_size; }
  uint64_t GetBytesProduced() const override { return m_pos; }
  // pByteCount carries the capacity in and the copied count out. At the end of the data the call
  // still succeeds, with a count of 0.
  bool ProduceData(void* pvData, size_t* pByteCount) override {
    const size_t n = std::min(*pByteCount, m_size - m_pos);
    std::memcpy(pvData, m_pData + m_pos, n);
    m_pos += n;
    *pByteCount = n;
    return true;
  }
  // Shrinks the request to what is left and moves nothing yet. A second lock before the unlock, or
  // a lock at the end, yields null.
  const void* LockProducerBuffer(size_t* pByteCount) override {
    if (m_bLocked || m_pos >= m_size) return nullptr;
    *pByteCount = m_locked = std::min(*pByteCount, m_size - m_pos);
    m_bLocked = true;
    return m_pData + m_pos;
  }
  // Advances only by what the caller used, so the unused rest of a slice is lent again by the next
  // lock. Claiming more than was lent fails and leaves the lock in place.
  bool UnlockProducerBuffer(size_t bytesProduced) override {
    if (!m_bLocked || bytesProduced > m_locked) return false;
    m_pos += bytesProduced;
    m_bLocked = false;
    return true;
  }
  bool IsProducerBufferLocked() const override { return m_bLocked; }

 private:
  const char* m_pData;
  size_t m_size;
  size_t m_pos = 0;
  size_t m_locked = 0;
  bool m_bLocked = false;
};

// Lends consecutive slices of one caller-owned output buffer.
class CBufferConsumer : public CDataConsumer {
 public:
  CBufferConsumer(char* pData, size_t size) : m_pData(pData), m_size(size) {}
  uint64_t GetBytesConsumed() const override { return m_pos; }
  // All or nothing: a block that does not fit is refused without writing a part of it. m_pos never
  // exceeds m_size, so the subtraction cannot wrap.
  bool ConsumeData(const void* pvData, size_t byteCount) override {
    if (byteCount > m_size - m_pos) return false;
    std::memcpy(m_pData + m_pos, pvData, byteCount);
    m_pos += byteCount;
    return true;
  }
  // Unlike the producer's lock, this one never shrinks the request: the caller gets room for the
  // full byteCount or null.
  void* LockConsumerBuffer(size_t byteCount) override {
    if (m_bLocked || byteCount > m_size - m_pos) return nullptr;
    m_locked = byteCount;
    m_bLocked = true;
    return m_pData + m_pos;
  }
  bool UnlockConsumerBuffer(size_t bytesConsumed) override {
    if (!m_bLocked || bytesConsumed > m_locked) return false;
    m_pos += bytesConsumed;
    m_bLocked = false;
    return true;
  }
  bool IsConsumerBufferLocked() const override { return m_bLocked; }

 private:
  char* m_pData;
  size_t m_size;
  size_t m_pos = 0;
  size_t m_locked = 0;
  bool m_bLocked = false;
};

// The benchmarks share output and overwrite it in turn, so its contents mean nothing between runs;
// the other members stay unchanged after Prepare.
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path shaFile;
  size_t shaSize = 0;
  std::string zlibPlain;
  std::string zlibCompressed;
  std::string bzip2Plain;
  std::string bzip2Compressed;
  std::vector<char> output;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void Prepare() {
  Fixture& f = TheFixture();
  f.dir = velmora_bench::MakeScratchFolder("velmora-bench");

  f.shaSize = SizeFromEnv("VELMORA_BENCH_SHA_MIB", 256);
  f.shaFile = f.dir / "sha.bin";
  {
    std::ofstream out(f.shaFile, std::ios::binary);
    const std::string block = MakeBytes(16 * kMiB);
    // The block is repeated and the last write is cut to size: 20 MiB is written as 16 MiB and
    // then 4 MiB.
    for (size_t written = 0; written < f.shaSize; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), f.shaSize - written)));
  }

  f.zlibPlain = MakeBytes(SizeFromEnv("VELMORA_BENCH_ZLIB_MIB", 64));
  // zlibSize goes in as the worst-case capacity and comes back as the real length, to which the
  // string is then trimmed.
  uLongf zlibSize = compressBound(f.zlibPlain.size());
  f.zlibCompressed.resize(zlibSize);
  compress2(reinterpret_cast<Bytef*>(f.zlibCompressed.data()), &zlibSize,
            reinterpret_cast<const Bytef*>(f.zlibPlain.data()), f.zlibPlain.size(), Z_DEFAULT_COMPRESSION);
  f.zlibCompressed.resize(zlibSize);

  f.bzip2Plain = MakeBytes(SizeFromEnv("VELMORA_BENCH_BZIP2_MIB", 32));
  // bzip2 asks for room of the input plus 1% plus 600 bytes to hold any result; for 32 MiB that is
  // 33554432 + 335544 + 600 = 33890576.
  unsigned bzSize = static_cast<unsigned>(f.bzip2Plain.size() + f.bzip2Plain.size() / 100 + 600);
  f.bzip2Compressed.resize(bzSize);
  BZ2_bzBuffToBuffCompress(f.bzip2Compressed.data(), &bzSize, f.bzip2Plain.data(),
                           static_cast<unsigned>(f.bzip2Plain.size()), 9, 0, 0);
  f.bzip2Compressed.resize(bzSize);

  // The extra MiB lets DecompressAll offer a full kMiB of room even when it has already written
  // the whole plain text. With the default sizes the buffer is 64 + 1 = 65 MiB.
  f.output.assign(std::max({f.zlibPlain.size(), f.bzip2Plain.size(), f.bzip2Compressed.size()}) + kMiB, 0);
}

using velmora_bench::Results;
using velmora_bench::Work;

void MeasurePair(benchmark::State& state, const char* szName, size_t bytes, const Work& raw, const Work& adapter) {
  static const velmora_bench::PairNames kNames{"raw library failed", "adapter failed", "adapter_ms",
                                               "adapter_over_raw"};
  velmora_bench::MeasurePair(state, kNames, szName, 0.9, bytes, raw, adapter);
}

// Drains a new decompressor over the compressed bytes into the output; true when it gave
// exactly the expected count.
template <typename Decompressor>
bool DecompressAll(const std::string& compressed, std::vector<char>& output, size_t expected) {
  CBufferProducer input(compressed.data(), compressed.size());
  Decompressor decompressor;
  if (!decompressor.StartDecompression(&input)) return false;
  size_t total = 0;
  while (decompressor.HasMoreDataToProduce()) {
    // Reset on each round, because ProduceData replaces it with the number of bytes it wrote.
    size_t count = kMiB;
    if (!decompressor.ProduceData(output.data() + total, &count)) return false;
    total += count;
  }
  return total == expected;
}

void BM_Sha256File(benchmark::State& state) {
  Fixture& f = TheFixture();
  const Work raw = [&] {
    const int fd = ::open(f.shaFile.c_str(), O_RDONLY);
    if (fd < 0) return false;
    // The mapping outlives the descriptor, so the file can be closed right after this call.
    void* pv = ::mmap(nullptr, f.shaSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (pv == MAP_FAILED) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool bOk = EVP_Digest(pv, f.shaSize, digest, &length, EVP_sha256(), nullptr) == 1;
    ::munmap(pv, f.shaSize);
    return bOk;
  };
  const Work adapter = [&] {
    CBWString hash;
    // 64 characters are the 32 bytes of a SHA-256 digest at two hex digits each.
    return CSHA256Hasher::HashFile(CBWString(f.shaFile.string()), hash) && hash.size() == 64;
  };
  MeasurePair(state, "sha256_file", f.shaSize, raw, adapter);
}

void BM_ZlibInflate(benchmark::State& state) {
  Fixture& f = TheFixture();
  const Work raw = [&] {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(f.zlibCompressed.data());
    zs.avail_in = static_cast<uInt>(f.zlibCompressed.size());
    zs.next_out = reinterpret_cast<Bytef*>(f.output.data());
    zs.avail_out = static_cast<uInt>(f.output.size());
    // Input and output are both given whole, so a single call with Z_FINISH has to reach the end
    // of the stream; any other result counts as a failure.
    const int result = inflate(&zs, Z_FINISH);
    // Frees zlib's internal state only; total_out lives in the local struct and can still be read
    // below.
    inflateEnd(&zs);
    return result == Z_STREAM_END && zs.total_out == f.zlibPlain.size();
  };
  const Work adapter = [&] { return DecompressAll<CZlibDecompressor>(f.zlibCompressed, f.output, f.zlibPlain.size()); };
  MeasurePair(state, "zlib_inflate", f.zlibPlain.size(), raw, adapter);
}

void BM_Bzip2Compress(benchmark::State& state) {
  Fixture& f = TheFixture();
  const Work raw = [&] {
    unsigned size = static_cast<unsigned>(f.output.size());
    // Uses the same block size and work factor as Prepare, so the output length must match the
    // prepared one exactly.
    return BZ2_bzBuffToBuffCompress(f.output.data(), &size, f.bzip2Plain.data(),
                                    static_cast<unsigned>(f.bzip2Plain.size()), 9, 0, 0) == BZ_OK &&
           size == f.bzip2Compressed.size();
  };
  const Work adapter = [&] {
    CBufferConsumer output(f.output.data(), f.output.size());
    CBzip2Compressor compressor;
    if (!compressor.StartCompression(&output)) return false;
    for (size_t pos = 0; pos < f.bzip2Plain.size(); pos += kMiB) {
      if (!compressor.ConsumeData(f.bzip2Plain.data() + pos, std::min(kMiB, f.bzip2Plain.size() - pos))) return false;
    }
    // FinishCompression has to come first, since bzip2 holds back input until a block is full;
    // only afterwards is the consumer's count the final length. Matching it also requires the
    // adapter to compress as the raw call does.
    return compressor.FinishCompression() && output.GetBytesConsumed() == f.bzip2Compressed.size();
  };
  MeasurePair(state, "bzip2_compress", f.bzip2Plain.size(), raw, adapter);
}

void BM_Bzip2Decompress(benchmark::State& state) {
  Fixture& f = TheFixture();
  const Work raw = [&] {
    unsigned size = static_cast<unsigned>(f.output.size());
    return BZ2_bzBuffToBuffDecompress(f.output.data(), &size, f.bzip2Compressed.data(),
                                      static_cast<unsigned>(f.bzip2Compressed.size()), 0, 0) == BZ_OK &&
           size == f.bzip2Plain.size();
  };
  const Work adapter = [&] {
    return DecompressAll<CBzip2Decompressor>(f.bzip2Compressed, f.output, f.bzip2Plain.size());
  };
  MeasurePair(state, "bzip2_decompress", f.bzip2Plain.size(), raw, adapter);
}

// With manual time the library reports the seconds the benchmark sets itself, not the duration of
// the whole loop body. The fixed iteration counts replace its own search for a run length.
BENCHMARK(BM_Sha256File)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ZlibInflate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Bzip2Compress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Bzip2Decompress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void PrintRatios() {
  std::printf("\nAdapter throughput / raw throughput (fastest run of each; goal >= 0.90):\n");
  for (const auto& [name, result] : Results()) {
    // Both sides process the same bytes, so the size cancels out and the throughput ratio is raw
    // time over adapter time: 90 ms raw and 100 ms adapter print 0.900.
    std::printf("  %-18s %.3f  (raw %.1f ms, adapter %.1f ms)\n", name.c_str(), result.rawSeconds / result.oursSeconds,
                result.rawSeconds * 1e3, result.oursSeconds * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The folder is passed as a function because its path is empty until Prepare has set it.
  return velmora_bench::RunPairBenchmarks(argc, argv, Prepare, PrintRatios, [] { return TheFixture().dir; });
}
