#include "core/model/layer_diff.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"
#include "core/model/internal/dir_listing.h"
#include "core/model/internal/file_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinesPerKind = 20;

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A file found in the layer folder. Unreadable: a link that leads out of the folder or
// nowhere, a special file, or one whose size could not be had; never taken as intact.
struct DiskFile {
  uint64_t uSize = 0;
  const CBWString* pRecordedHash = nullptr;  // in the installed layer's chunk list
  bool bReadable = true;
};
using DiskMap = std::unordered_map<std::string, DiskFile, PathHash, std::equal_to<>>;

// A wanted file: its listing and its chunk, both owned by the wanted layer.
struct ExpectedFile {
  const CChunkPtr* pChunk = nullptr;
  const CChunk::File* pFile = nullptr;
};
using ExpectedMap = std::unordered_map<std::string_view, ExpectedFile, PathHash, std::equal_to<>>;

bool IsTopChunksFile(bool bTop, const std::string& strRel) {
  return bTop && std::string_view(strRel) == std::string_view(CLayer::STR_CHUNKS_FILE);
}

// Lists the files below a layer folder with their sizes, stat only, no reads. Links are
// followed only while they stay inside the folder; a link out is listed as unreadable.
class CLayerWalker {
 public:
  CLayerWalker(const fs::path& root, DiskMap& mapOut) : m_root(root), m_map(mapOut) {}

  void Run() {
    fs::path real;
    if (!model_internal::WouldLoop(m_root, m_chain, real)) m_chain.insert(real);
    Walk(m_root, std::string(), true);
  }

 private:
  void Walk(const fs::path& dir, const std::string& strPrefix, bool bTop) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      BW_LOG_WARN(VELMORA, "Cannot list layer folder %s: %s", dir.c_str(), ec.message().c_str());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::string strRel =
          strPrefix.empty() ? entry.path().filename().native() : strPrefix + "/" + entry.path().filename().native();
      std::replace(strRel.begin() + static_cast<std::ptrdiff_t>(strPrefix.size()), strRel.end(), '\\', '/');
      std::error_code ecEntry;
      const fs::file_status status = entry.symlink_status(ecEntry);
      if (ecEntry) {
        AddUnreadable(std::move(strRel), ecEntry.message().c_str());
      } else if (fs::is_symlink(status)) {
        WalkLink(entry.path(), std::move(strRel), bTop);
      } else if (fs::is_directory(status)) {
        Walk(entry.path(), strRel, false);
      } else if (!IsTopChunksFile(bTop, strRel)) {
        AddFile(entry.path(), std::move(strRel), status);
      }
    }
    if (ec) BW_LOG_WARN(VELMORA, "Listing of layer folder %s cut short: %s", dir.c_str(), ec.message().c_str());
  }

  void WalkLink(const fs::path& link, std::string strRel, bool bTop) {
    std::error_code ec;
    const fs::path real = fs::canonical(link, ec);
    if (ec) return AddUnreadable(std::move(strRel), "the link leads nowhere");
    if (!IsPathInsideFolder(real, m_root, false))
      return AddUnreadable(std::move(strRel), "the link leads out of the layer folder");
    const fs::file_status status = fs::status(real, ec);
    if (!fs::is_directory(status)) {
      if (IsTopChunksFile(bTop, strRel)) return;
      return AddFile(real, std::move(strRel), status);
    }
    // A link to a folder on the way down (or already being walked) would loop.
    fs::path realOut;
    if (IsPathInsideFolder(link.parent_path(), real, true) || model_internal::WouldLoop(real, m_chain, realOut)) {
      BW_LOG_WARN(VELMORA, "Not following a link into a loop: %s", link.c_str());
      return;
    }
    m_chain.insert(realOut);
    Walk(link, strRel, false);
    m_chain.erase(realOut);
  }

  void AddFile(const fs::path& path, std::string strRel, const fs::file_status& status) {
    if (!fs::is_regular_file(status)) return AddUnreadable(std::move(strRel), "not a regular file");
    std::error_code ec;
    const uint64_t uSize = fs::file_size(path, ec);
    if (ec) return AddUnreadable(std::move(strRel), ec.message().c_str());
    m_map[std::move(strRel)] = DiskFile{uSize, nullptr, true};
  }

  void AddUnreadable(std::string strRel, const char* szWhy) {
    BW_LOG_WARN(VELMORA, "Not reading '%s' in layer folder %s: %s", strRel.c_str(), m_root.c_str(), szWhy);
    m_map[std::move(strRel)] = DiskFile{0, nullptr, false};
  }

  const fs::path m_root;
  DiskMap& m_map;
  model_internal::FolderChain m_chain;
};

// Counts of the findings, and the INFO lines for the first of each kind.
class CDiffReport {
 public:
  explicit CDiffReport(bool bVerbose) : m_bVerbose(bVerbose && VELMORA.GetMaxOutputLogLevel() >= LVL_INFO) {}

  bool IsOn() const { return m_bVerbose; }
  // True when a line of this kind may still be logged; counts the finding.
  bool Count(int& nCount) {
    if (!m_bVerbose) return false;
    return ++nCount <= kMaxLinesPerKind;
  }
  void Summary() const {
    if (!m_bVerbose) return;
    if (nMissing + nSize + nRecordedHash + nComputedHash + nUnreadable + nExtra == 0) return;
    BW_LOG_INFO(VELMORA, "Missing files:                %d", nMissing);
    BW_LOG_INFO(VELMORA, "Files with incorrect size:    %d", nSize);
    BW_LOG_INFO(VELMORA, "Files with incorrect hash:    %d", nRecordedHash);
    BW_LOG_INFO(VELMORA, "Files with bad computed hash: %d", nComputedHash);
    if (nUnreadable > 0) BW_LOG_INFO(VELMORA, "Unreadable files:             %d", nUnreadable);
    BW_LOG_INFO(VELMORA, "Extra files:                  %d", nExtra);
  }

  int nMissing = 0;
  int nSize = 0;
  int nRecordedHash = 0;
  int nComputedHash = 0;
  int nUnreadable = 0;
  int nExtra = 0;

 private:
  const bool m_bVerbose;
};

const char* ChunkName(const ExpectedFile& expected) { return (*expected.pChunk)->GetHash().c_str(); }

}  // namespace

CLayerDiff::CLayerDiff(const CLayerPtr& spLayer) : m_spLayer(spLayer) {}

CLayerDiffPtr CLayerDiff::Create(const CLayerPtr& spLayer, const CLayerPtr& spDiskLayer, bool bShouldHashFiles,
                                 bool bVerbose) {
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  if (BW_IS_NULL_ARG(spDiskLayer)) return nullptr;
  CLayerDiffPtr spLayerDiff = std::make_shared<CLayerDiff>(spLayer);
  if (BW_CALL_FAILED(spLayerDiff->FindDifferences(spDiskLayer, bShouldHashFiles, bVerbose))) return nullptr;
  return spLayerDiff;
}

bool CLayerDiff::FindDifferences(const CLayerPtr& spDiskLayer, bool bShouldHashFiles, bool bVerbose) {
  if (BW_IS_NULL_ARG(spDiskLayer)) return false;
  if (BW_IS_NULL(m_spLayer)) return false;
  const CBWString& rStrLayerDir = m_spLayer->GetLayerDir();
  if (BW_CHECK_FAILED(!rStrLayerDir.empty())) return false;
  fs::path layerDir;
  if (BW_CALL_FAILED(fs_to_path(rStrLayerDir, layerDir))) return false;
  CDiffReport report(bVerbose);

  // Files on disk, with the hashes the installed layer's chunk list records for them.
  DiskMap mapDisk;
  if (report.IsOn()) BW_LOG_INFO(VELMORA, "Looking for existing files in: %s", rStrLayerDir.c_str());
  if (fs_is_directory(layerDir)) {
    CLayerWalker(layerDir, mapDisk).Run();
    if (spDiskLayer->GetChunks().empty() && BW_CALL_FAILED(spDiskLayer->LoadLayerDir(true))) return false;
    for (const CChunkPtr& spChunk : spDiskLayer->GetChunks()) {
      if (BW_IS_NULL(spChunk)) continue;
      for (const CChunk::File& file : spChunk->GetFiles()) {
        auto it = mapDisk.find(std::string_view(file.m_strPath));
        if (it != mapDisk.end()) it->second.pRecordedHash = &file.m_strHash;
      }
    }
  }
  if (report.IsOn()) BW_LOG_INFO(VELMORA, "Found %d files", static_cast<int>(mapDisk.size()));

  ExpectedMap mapExpected;
  for (const CChunkPtr& spChunk : m_spLayer->GetChunks()) {
    if (BW_IS_NULL(spChunk)) return false;
    for (const CChunk::File& file : spChunk->GetFiles()) {
      mapExpected[std::string_view(file.m_strPath)] = ExpectedFile{&spChunk, &file};
    }
  }

  for (const auto& [path, expected] : mapExpected) {
    const CChunkPtr& spChunk = *expected.pChunk;
    if (m_setMissingChunks.count(spChunk) != 0) continue;
    const CChunk::File& want = *expected.pFile;
    auto it = mapDisk.find(path);
    if (it == mapDisk.end()) {
      if (report.Count(report.nMissing))
        BW_LOG_INFO(VELMORA, "Missing file %s from chunk %s", want.m_strPath.c_str(), ChunkName(expected));
      m_setMissingChunks.insert(spChunk);
      continue;
    }
    const DiskFile& disk = it->second;
    if (!disk.bReadable) {
      if (report.Count(report.nUnreadable))
        BW_LOG_INFO(VELMORA, "File %s cannot be read (from chunk %s)", want.m_strPath.c_str(), ChunkName(expected));
      m_setMissingChunks.insert(spChunk);
      continue;
    }
    if (disk.uSize != want.m_uSize) {
      if (report.Count(report.nSize))
        BW_LOG_INFO(VELMORA, "File %s should be %llu bytes but is instead %llu bytes (from chunk %s)",
                    want.m_strPath.c_str(), static_cast<unsigned long long>(want.m_uSize),
                    static_cast<unsigned long long>(disk.uSize), ChunkName(expected));
      m_setMissingChunks.insert(spChunk);
      continue;
    }
    const CBWString* pRecorded = disk.pRecordedHash;
    if (pRecorded == nullptr || *pRecorded != want.m_strHash) {
      if (report.Count(report.nRecordedHash))
        BW_LOG_INFO(VELMORA, "File %s should have hash %s but chunks.xml says it has hash %s (from chunk %s)",
                    want.m_strPath.c_str(), want.m_strHash.c_str(), pRecorded ? pRecorded->c_str() : "",
                    ChunkName(expected));
      m_setMissingChunks.insert(spChunk);
      continue;
    }
    if (!bShouldHashFiles) continue;
    CBWString strHash;
    uint64_t uSize = 0;
    // A file that cannot be read is taken as damaged, so that it is installed again.
    if (!model_internal::HashFileContent(layerDir / path, strHash, uSize)) {
      BW_LOG_WARN(VELMORA, "Could not hash %s; counting chunk %s as changed", want.m_strPath.c_str(),
                  ChunkName(expected));
      report.Count(report.nUnreadable);
      m_setMissingChunks.insert(spChunk);
      continue;
    }
    if (strHash != want.m_strHash) {
      if (report.Count(report.nComputedHash))
        BW_LOG_INFO(VELMORA, "Hash mismatch! File '%s' should hash to '%s' but hashes to '%s' (from chunk '%s'",
                    want.m_strPath.c_str(), want.m_strHash.c_str(), strHash.c_str(), ChunkName(expected));
      m_setMissingChunks.insert(spChunk);
    }
  }

  for (const auto& [path, disk] : mapDisk) {
    if (mapExpected.count(std::string_view(path)) != 0) continue;
    File extra;
    extra.m_strPath = CBWString(path.data(), path.size());
    if (disk.pRecordedHash != nullptr) extra.m_strHash = *disk.pRecordedHash;
    extra.m_uSize = disk.uSize;
    if (report.Count(report.nExtra)) BW_LOG_INFO(VELMORA, "Found extra file %s", extra.m_strPath.c_str());
    m_vecExtraFiles.push_back(std::move(extra));
  }
  report.Summary();
  return true;
}
