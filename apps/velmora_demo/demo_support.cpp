/*
 * Supports the demo with failure messages, file listing and a comparison of installed files with
 * their source. CheckAgainstSource lists the source through FilesBelow and compares contents
 * through ReadText. Fail and ShowLogTail share one error stream, which is stderr until
 * SetErrorStream names another.
 */
#include "apps/velmora_demo/demo_support.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace demo {

namespace {
FILE* g_pErr = nullptr;
}

void SetErrorStream(FILE* pStream) { g_pErr = pStream; }

void Fail(const std::string& strMessage) {
  // Flushed first so that earlier normal output comes before the message when both reach the same
  // terminal.
  std::fflush(stdout);
  std::fprintf(g_pErr != nullptr ? g_pErr : stderr, "velmora_demo: %s\n", strMessage.c_str());
  std::fflush(g_pErr != nullptr ? g_pErr : stderr);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, fs::path> FilesBelow(const fs::path& folder) {
  std::map<std::string, fs::path> mapFiles;
  std::error_code ec;
  // With the error code, a missing folder yields an empty map instead of an exception.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) mapFiles[fs::relative(it->path(), folder).string()] = it->path();
  }
  return mapFiles;
}

bool CheckAgainstSource(const fs::path& source, const std::map<std::string, fs::path>& mapInstalled) {
  bool bAllFound = true;
  int nChecked = 0;
  for (const auto& [strLayerRelative, path] : FilesBelow(source)) {
    const fs::path layerRelative(strLayerRelative);
    // Drops the first folder: "base/data/a.txt" becomes the suffix "/data/a.txt". The leading
    // slash makes it match "x/data/a.txt" but not "x/mydata/a.txt".
    const fs::path inLayer = layerRelative.lexically_relative(*layerRelative.begin());
    const std::string strWanted = ReadText(path);
    std::string strSuffix = "/";  // appended: GCC's optimiser warns falsely on "/" + a temporary
    strSuffix += inLayer.string();
    bool bFound = false;
    for (const auto& [strInstalled, installedPath] : mapInstalled) {
      if (strInstalled.size() >= strSuffix.size() &&
          strInstalled.compare(strInstalled.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0 &&
          ReadText(installedPath) == strWanted) {
        bFound = true;
        break;
      }
    }
    std::printf("  %-40s %s\n", strLayerRelative.c_str(), bFound ? "same bytes as the source" : "MISSING OR DIFFERENT");
    bAllFound = bAllFound && bFound;
    ++nChecked;
  }
  // An empty source has proved nothing, so it counts as failure.
  return bAllFound && nChecked > 0;
}

void ShowLogTail(const fs::path& log, const char* szWhat, size_t nLines) {
  if (log.empty() || !fs::exists(log)) return;
  FILE* pErr = g_pErr != nullptr ? g_pErr : stderr;
  std::fprintf(pErr, "---- %s (%s), last lines ----\n", szWhat, log.c_str());
  std::istringstream in(ReadText(log));
  std::vector<std::string> vecLines;
  for (std::string strLine; std::getline(in, strLine);) vecLines.push_back(strLine);
  // With 50 lines and nLines 20 this starts at index 30; the size test keeps the unsigned
  // subtraction from wrapping on shorter logs.
  for (size_t i = vecLines.size() > nLines ? vecLines.size() - nLines : 0; i < vecLines.size(); ++i)
    std::fprintf(pErr, "%s\n", vecLines[i].c_str());
  std::fflush(pErr);
}

}  // namespace demo
