// Whether an installed product holds a release's files: the release's source folder (one
// top-level folder per layer) against the product's folder in a content root (one folder per
// layer, named by its hash). A file is named by its path inside its layer on both sides.
//
// Every file of the source must be installed with its size and its bytes: an update that
// leaves a changed file stale (same size, old bytes) is caught wherever the file lies.
// Free functions without state; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace velmora_bench {

// A path relative to the content or source root without its first folder (the layer folder
// installed, the layer's top-level folder in a source tree): the file's path inside its layer.
inline std::string PathInsideLayer(const std::filesystem::path& rel) {
  if (rel.begin() == rel.end()) return {};
  std::filesystem::path inner;
  for (auto part = std::next(rel.begin()); part != rel.end(); ++part) inner /= *part;
  return inner.string();
}

// Every regular file below the root, by its path inside its layer.
inline std::map<std::string, std::filesystem::path> FilesByPathInsideLayer(const std::filesystem::path& root) {
  std::map<std::string, std::filesystem::path> mapFiles;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) mapFiles[PathInsideLayer(std::filesystem::relative(e.path(), root))] = e.path();
  return mapFiles;
}

// Whether both files hold the same bytes (both read whole).
inline bool SameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream streamA(a, std::ios::binary), streamB(b, std::ios::binary);
  if (!streamA || !streamB) return false;
  std::array<char, 1 << 16> bufA{}, bufB{};
  for (;;) {
    streamA.read(bufA.data(), bufA.size());
    streamB.read(bufB.data(), bufB.size());
    if (streamA.gcount() != streamB.gcount()) return false;
    if (!std::equal(bufA.begin(), bufA.begin() + streamA.gcount(), bufB.begin())) return false;
    if (streamA.gcount() == 0 || !streamA) return streamA.eof() && streamB.eof();
  }
}

// The first way the installed product differs from the release's source ("<path>: missing",
// "<path>: 10 bytes, 12 expected", "<path>: other bytes"), or nothing when every file of the
// source is installed with its size and bytes. A source without files is a difference too.
inline std::optional<std::string> FirstDifference(const std::filesystem::path& source,
                                                  const std::filesystem::path& installed) {
  const std::map<std::string, std::filesystem::path> mapInstalled = FilesByPathInsideLayer(installed);
  const std::map<std::string, std::filesystem::path> mapSource = FilesByPathInsideLayer(source);
  if (mapSource.empty()) return "the source " + source.string() + " has no files";
  for (const auto& [strInner, sourceFile] : mapSource) {
    const auto it = mapInstalled.find(strInner);
    if (it == mapInstalled.end()) return strInner + ": missing";
    const auto uSize = std::filesystem::file_size(it->second);
    const auto uExpected = std::filesystem::file_size(sourceFile);
    if (uSize != uExpected)
      return strInner + ": " + std::to_string(uSize) + " bytes, " + std::to_string(uExpected) + " expected";
  }
  for (const auto& [strInner, sourceFile] : mapSource)
    if (!SameBytes(sourceFile, mapInstalled.at(strInner))) return strInner + ": other bytes";
  return std::nullopt;
}

}  // namespace velmora_bench
