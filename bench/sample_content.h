// The bytes of the files the benchmarks make for their products and games: half random and
// half compressible, as a game's files are, from a seeded generator so that every run makes
// the same trees. Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace velmora_bench {

// Random bytes for the first half, repeated text for the rest.
inline std::string MakeContent(std::mt19937_64& rng, size_t uSize) {
  std::string s(uSize, '\0');
  for (size_t i = 0; i + 8 <= uSize / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  static const char kText[] = "the quick brown fox jumps over the lazy dog ";
  for (size_t i = uSize / 2; i < uSize; ++i) s[i] = kText[(i + rng() % 7) % (sizeof(kText) - 1)];
  return s;
}

// The file written with the bytes, its folders made.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora_bench
