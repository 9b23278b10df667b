#include "core/model/layer_diff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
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
#include "platform/file_identity.h"
#include "platform/held_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinesPerKind = 20;

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One path of the comparison: a file found in the layer folder, a wanted file, or both.
// A file on disk is unreadable when it is a link that leads out of the folder or nowhere,
// a special file, or one whose size could not be had; it is never taken as intact.
struct PathEntry {
  std::string strPath;
  bool bOnDisk = false;
  bool bReadable = true;
  uint64_t uDiskSize = 0;
  // What the walk's one look at a readable file found, for the hash memo.
  platform::FileIdentity objIdentity;
  bool bSettled = false;
  const CBWString* pRecordedHash = nullptr;  // in the installed layer's chunk list
  const CChunkPtr* pChunk = nullptr;         // the wanted listing and its chunk, owned by the wanted layer
  const CChunk::File* pWanted = nullptr;
};

// The paths in the order they were met (the disk walk first, so that files are hashed in
// folder order), with an index by path. Entries never move once added.
class CPathTable {
 public:
  void Reserve(size_t nPaths) { m_index.reserve(nPaths); }
  PathEntry* Find(std::string_view path) {
    auto it = m_index.find(path);
    return it == m_index.end() ? nullptr : it->second;
  }
  // The entry of the path, added when there is none.
  PathEntry& Add(std::string strPath) {
    if (PathEntry* pEntry = Find(strPath)) return *pEntry;
    PathEntry& rEntry = m_entries.emplace_back();
    rEntry.strPath = std::move(strPath);
    m_index.emplace(std::string_view(rEntry.strPath), &rEntry);
    return rEntry;
  }
  std::deque<PathEntry>& Entries() { return m_entries; }
  // Where a file found on disk lies below the layer folder, '/' between its names: its path,
  // but for a file whose name (or a folder's on its way) holds a backslash, which its path
  // reads as a separator, and one a link in the folder leads to. Only those few are kept.
  void SetDiskPath(const PathEntry& rEntry, const std::string* pStrDisk) {
    if (pStrDisk == nullptr)
      m_diskPaths.erase(&rEntry);
    else
      m_diskPaths[&rEntry] = *pStrDisk;
  }
  const std::string& DiskPath(const PathEntry& rEntry) const {
    const auto it = m_diskPaths.find(&rEntry);
    return it == m_diskPaths.end() ? rEntry.strPath : it->second;
  }

 private:
  std::deque<PathEntry> m_entries;
  std::unordered_map<std::string_view, PathEntry*, PathHash, std::equal_to<>> m_index;
  std::unordered_map<const PathEntry*, std::string> m_diskPaths;
};

bool IsTopChunksFile(bool bTop, const std::string& strRel) {
  return bTop && std::string_view(strRel) == std::string_view(CLayer::STR_CHUNKS_FILE);
}

// Lists the files below a layer folder with their sizes, stat only, no reads: each folder
// through its descriptor, from the layer folder held, so that each file costs one look at its
// name in its folder, not a walk of its whole path, and a path of any length is listed. Links
// are followed only while they stay inside the folder; a link out is listed as unreadable.
class CLayerWalker {
 public:
  CLayerWalker(const platform::HeldFolder& root, const fs::path& rootPath, CPathTable& table)
      : m_held(root),
        m_root(rootPath),
        m_table(table),
        m_bChangeTimeKept(platform::FolderKeepsChangeTime(root.Descriptor())) {}

  int GetFileCount() const { return m_nFiles; }

  void Run() {
    if (!m_bChangeTimeKept)
      BW_LOG_INFO(VELMORA,
                  "Layer folder %s is on a file system whose change times a process can set: no look "
                  "vouches for its files, each is hashed every time",
                  m_root.c_str());
    if (!model_internal::WouldLoop(m_root, m_chain, m_rootReal)) m_chain.insert(m_rootReal);
    Walk(m_held, m_root, std::string(), nullptr, true);
  }

 private:
  // A folder a link inside the layer folder leads to, named by its real path, whose files lie
  // at strDisk below the layer folder.
  void WalkPath(const fs::path& dir, const std::string& strPrefix, const std::string& strDisk) {
    platform::HeldFolder folder;
    int nError = 0;
    if (!folder.Open(dir.native(), nError)) {
      BW_LOG_WARN(VELMORA, "Cannot list layer folder %s: %s", dir.c_str(), std::strerror(nError));
      return;
    }
    Walk(folder, dir, strPrefix, &strDisk, false);
  }

  // pStrDisk: where the folder lies below the layer folder, where that is not strPrefix.
  void Walk(const platform::HeldFolder& folder, const fs::path& dir, const std::string& strPrefix,
            const std::string* pStrDisk, bool bTop) {
    std::vector<platform::FolderEntry> vecEntries;
    int nError = 0;
    if (!folder.List(vecEntries, nError))
      BW_LOG_WARN(VELMORA, "Listing of layer folder %s cut short: %s", dir.c_str(), std::strerror(nError));
    for (const platform::FolderEntry& rEntry : vecEntries) {
      std::string strRel;
      strRel.reserve(strPrefix.size() + 1 + rEntry.strName.size());
      if (!strPrefix.empty()) (strRel += strPrefix) += '/';
      strRel += rEntry.strName;
      std::replace(strRel.begin() + static_cast<std::ptrdiff_t>(strPrefix.size()), strRel.end(), '\\', '/');
      // Where its path reads a name's backslash as a separator, the file lies elsewhere.
      std::string strDisk;
      const bool bDiskDiffers = pStrDisk != nullptr || rEntry.strName.find('\\') != std::string::npos;
      if (bDiskDiffers) {
        const std::string& rStrFolder = pStrDisk != nullptr ? *pStrDisk : strPrefix;
        strDisk = rStrFolder.empty() ? rEntry.strName : rStrFolder + '/' + rEntry.strName;
      }
      const std::string* pStrEntryDisk = bDiskDiffers ? &strDisk : nullptr;
      switch (rEntry.eKind) {
        case platform::FolderEntry::Kind::kLink:
          WalkLink(dir / rEntry.strName, std::move(strRel), bTop);
          break;
        case platform::FolderEntry::Kind::kFolder: {
          platform::HeldFolder child;
          platform::FolderIdentity objIdentity;
          if (!child.OpenChild(folder, rEntry.strName, objIdentity, nError)) {
            BW_LOG_WARN(VELMORA, "Cannot list layer folder %s: %s", (dir / rEntry.strName).c_str(),
                        std::strerror(nError));
            break;
          }
          Walk(child, dir / rEntry.strName, strRel, pStrEntryDisk, false);
          break;
        }
        case platform::FolderEntry::Kind::kRegularFile:
          if (!IsTopChunksFile(bTop, strRel))
            AddFile(std::move(strRel), pStrEntryDisk, rEntry.objIdentity, rEntry.bSettled);
          break;
        case platform::FolderEntry::Kind::kOther:
          if (!IsTopChunksFile(bTop, strRel)) AddUnreadable(std::move(strRel), "not a regular file");
          break;
      }
    }
  }

  void WalkLink(const fs::path& link, std::string strRel, bool bTop) {
    std::error_code ec;
    const fs::path real = fs::canonical(link, ec);
    if (ec) return AddUnreadable(std::move(strRel), "the link leads nowhere");
    if (!IsPathInsideFolder(real, m_root, false))
      return AddUnreadable(std::move(strRel), "the link leads out of the layer folder");
    // Where it leads, below the layer folder held: read from there, through no link.
    const std::string strDisk = real.lexically_relative(m_rootReal).string();
    const fs::file_status status = fs::status(real, ec);
    if (!fs::is_directory(status)) {
      if (IsTopChunksFile(bTop, strRel)) return;
      if (!fs::is_regular_file(status)) return AddUnreadable(std::move(strRel), "not a regular file");
      platform::FileIdentity objIdentity;
      bool bSettled = false;
      if (!platform::ReadFileIdentity(real, objIdentity, bSettled))
        return AddUnreadable(std::move(strRel), std::strerror(errno));
      return AddFile(std::move(strRel), &strDisk, objIdentity, bSettled);
    }
    // A link to a folder on the way down (or already being walked) would loop.
    fs::path realOut;
    if (IsPathInsideFolder(link.parent_path(), real, true) || model_internal::WouldLoop(real, m_chain, realOut)) {
      BW_LOG_WARN(VELMORA, "Not following a link into a loop: %s", link.c_str());
      return;
    }
    m_chain.insert(realOut);
    WalkPath(real, strRel, strDisk);
    m_chain.erase(realOut);
  }

  void AddFile(std::string strRel, const std::string* pStrDisk, const platform::FileIdentity& objIdentity,
               bool bSettled) {
    PathEntry& rEntry = Found(std::move(strRel), objIdentity.uSize, true);
    m_table.SetDiskPath(rEntry, pStrDisk);
    rEntry.objIdentity = objIdentity;
    // Where a process can set the change time, an identity as it was proves nothing.
    rEntry.bSettled = bSettled && m_bChangeTimeKept;
  }

  void AddUnreadable(std::string strRel, const char* szWhy) {
    BW_LOG_WARN(VELMORA, "Not reading '%s' in layer folder %s: %s", strRel.c_str(), m_root.c_str(), szWhy);
    Found(std::move(strRel), 0, false);
  }

  PathEntry& Found(std::string strRel, uint64_t uSize, bool bReadable) {
    PathEntry& rEntry = m_table.Add(std::move(strRel));
    if (!rEntry.bOnDisk) ++m_nFiles;
    rEntry.bOnDisk = true;
    rEntry.uDiskSize = uSize;
    rEntry.bReadable = bReadable;
    return rEntry;
  }

  const platform::HeldFolder& m_held;
  const fs::path m_root;
  // The layer folder's real path: where a link inside it leads is below it.
  fs::path m_rootReal;
  CPathTable& m_table;
  const bool m_bChangeTimeKept;
  model_internal::FolderChain m_chain;
  int m_nFiles = 0;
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

const char* ChunkName(const PathEntry& entry) { return (*entry.pChunk)->GetHash().c_str(); }

// Whether a wanted file differs from what the folder holds: missing, unreadable, another
// size, another recorded hash or (bHash) other bytes. Logs the first findings of each kind.
// A file is read through the layer folder held, at its place below it (rTable.DiskPath).
bool IsChanged(const PathEntry& entry, const CPathTable& rTable, const platform::HeldFolder& rLayerFolder,
               const fs::path& layerDir, bool bHash, CFileHashMemo* pMemo, const CChunk::GoOn& fnGoOn,
               CDiffReport& report) {
  const CChunk::File& want = *entry.pWanted;
  if (!entry.bOnDisk) {
    if (report.Count(report.nMissing))
      BW_LOG_INFO(VELMORA, "Missing file %s from chunk %s", want.m_strPath.c_str(), ChunkName(entry));
    return true;
  }
  if (!entry.bReadable) {
    if (report.Count(report.nUnreadable))
      BW_LOG_INFO(VELMORA, "File %s cannot be read (from chunk %s)", want.m_strPath.c_str(), ChunkName(entry));
    return true;
  }
  if (entry.uDiskSize != want.m_uSize) {
    if (report.Count(report.nSize))
      BW_LOG_INFO(VELMORA, "File %s should be %llu bytes but is instead %llu bytes (from chunk %s)",
                  want.m_strPath.c_str(), static_cast<unsigned long long>(want.m_uSize),
                  static_cast<unsigned long long>(entry.uDiskSize), ChunkName(entry));
    return true;
  }
  const CBWString* pRecorded = entry.pRecordedHash;
  if (pRecorded == nullptr || *pRecorded != want.m_strHash) {
    if (report.Count(report.nRecordedHash))
      BW_LOG_INFO(VELMORA, "File %s should have hash %s but chunks.xml says it has hash %s (from chunk %s)",
                  want.m_strPath.c_str(), want.m_strHash.c_str(), pRecorded ? pRecorded->c_str() : "",
                  ChunkName(entry));
    return true;
  }
  if (!bHash) return false;
  CBWString strHash;
  uint64_t uSize = 0;
  // A file that cannot be read is taken as damaged, so that it is installed again. Its whole
  // path only names it: it may be longer than the system takes.
  const fs::path path = layerDir / entry.strPath;
  const std::string& rStrDisk = rTable.DiskPath(entry);
  const bool bHashed =
      pMemo != nullptr
          ? pMemo->HashFile(rLayerFolder, rStrDisk, path, entry.objIdentity, entry.bSettled, strHash, uSize, fnGoOn)
          : model_internal::HashFileBelow(rLayerFolder, rStrDisk, path, strHash, uSize, fnGoOn);
  // Stopped inside the file: the caller ends the diff.
  if (!bHashed && fnGoOn && !fnGoOn()) return true;
  if (!bHashed) {
    BW_LOG_WARN(VELMORA, "Could not hash %s; counting chunk %s as changed", want.m_strPath.c_str(), ChunkName(entry));
    report.Count(report.nUnreadable);
    return true;
  }
  if (strHash == want.m_strHash) return false;
  if (report.Count(report.nComputedHash))
    BW_LOG_INFO(VELMORA, "Hash mismatch! File '%s' should hash to '%s' but hashes to '%s' (from chunk '%s'",
                want.m_strPath.c_str(), want.m_strHash.c_str(), strHash.c_str(), ChunkName(entry));
  return true;
}

}  // namespace

CLayerDiff::CLayerDiff(const CLayerPtr& spLayer) : m_spLayer(spLayer) {}

CLayerDiffPtr CLayerDiff::Create(const CLayerPtr& spLayer, const CLayerPtr& spDiskLayer, bool bShouldHashFiles,
                                 bool bVerbose) {
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  return CreateFromSnapshot(spLayer, *spLayer, spDiskLayer, bShouldHashFiles, bVerbose, nullptr);
}

CLayerDiffPtr CLayerDiff::CreateFromSnapshot(const CLayerPtr& spLayer, const CLayer& rWanted,
                                             const CLayerPtr& spDiskLayer, bool bShouldHashFiles, bool bVerbose,
                                             CFileHashMemo* pMemo, const CChunk::GoOn& fnGoOn,
                                             const platform::HeldFolder* pLayerFolder) {
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  if (BW_IS_NULL_ARG(spDiskLayer)) return nullptr;
  CLayerDiffPtr spLayerDiff = std::make_shared<CLayerDiff>(spLayer);
  if (spLayerDiff->FindDifferences(rWanted, spDiskLayer, bShouldHashFiles, bVerbose, pMemo, fnGoOn, pLayerFolder))
    return spLayerDiff;
  // A stop is no failure.
  if (!fnGoOn || fnGoOn())
    BW_REPORT(ReportCallFailed,
              "spLayerDiff->FindDifferences(rWanted, spDiskLayer, bShouldHashFiles, bVerbose, pMemo)");
  return nullptr;
}

bool CLayerDiff::FindDifferences(const CLayer& rWanted, const CLayerPtr& spDiskLayer, bool bShouldHashFiles,
                                 bool bVerbose, CFileHashMemo* pMemo, const CChunk::GoOn& fnGoOn,
                                 const platform::HeldFolder* pLayerFolder) {
  if (BW_IS_NULL_ARG(spDiskLayer)) return false;
  const CBWString& rStrLayerDir = rWanted.GetLayerDir();
  if (BW_CHECK_FAILED(!rStrLayerDir.empty())) return false;
  fs::path layerDir;
  if (BW_CALL_FAILED(fs_to_path(rStrLayerDir, layerDir))) return false;
  CDiffReport report(bVerbose);

  // Files on disk, with the hashes the installed layer's chunk list records for them.
  CPathTable table;
  size_t nWanted = 0;
  for (const CChunkPtr& spChunk : rWanted.GetChunks()) nWanted += spChunk ? spChunk->GetFiles().size() : 0;
  table.Reserve(nWanted + nWanted / 8);
  int nFound = 0;
  if (report.IsOn()) BW_LOG_INFO(VELMORA, "Looking for existing files in: %s", rStrLayerDir.c_str());
  // A layer folder that is a link is no layer folder: it could lead anywhere, so nothing in
  // it counts as installed.
  platform::HeldFolder objOpened;
  if (pLayerFolder == nullptr) {
    const fs::path folder = layerDir.has_filename() ? layerDir : layerDir.parent_path();
    int nError = 0;
    if (!objOpened.Open(folder.native(), nError) && nError != ENOENT && nError != ELOOP && nError != ENOTDIR)
      BW_LOG_WARN(VELMORA, "Cannot list layer folder %s: %s", folder.c_str(), std::strerror(nError));
    pLayerFolder = &objOpened;
  }
  if (pLayerFolder->IsOpen()) {
    CLayerWalker walker(*pLayerFolder, layerDir, table);
    walker.Run();
    nFound = walker.GetFileCount();
    if (spDiskLayer->GetChunks().empty() && BW_CALL_FAILED(spDiskLayer->LoadLayerDir(true))) return false;
    for (const CChunkPtr& spChunk : spDiskLayer->GetChunks()) {
      if (BW_IS_NULL(spChunk)) continue;
      for (const CChunk::File& file : spChunk->GetFiles()) {
        if (PathEntry* pEntry = table.Find(std::string_view(file.m_strPath))) pEntry->pRecordedHash = &file.m_strHash;
      }
    }
  }
  if (report.IsOn()) BW_LOG_INFO(VELMORA, "Found %d files", nFound);

  // The wanted files; a path listed twice keeps its last listing.
  for (const CChunkPtr& spChunk : rWanted.GetChunks()) {
    if (BW_IS_NULL(spChunk)) return false;
    for (const CChunk::File& file : spChunk->GetFiles()) {
      PathEntry* pEntry = table.Find(std::string_view(file.m_strPath));
      if (pEntry == nullptr) pEntry = &table.Add(std::string(file.m_strPath.data(), file.m_strPath.size()));
      pEntry->pChunk = &spChunk;
      pEntry->pWanted = &file;
    }
  }

  std::vector<const PathEntry*> vecIntact;
  for (const PathEntry& entry : table.Entries()) {
    if (entry.pWanted == nullptr) {
      File extra;
      extra.m_strPath = CBWString(entry.strPath.data(), entry.strPath.size());
      if (entry.pRecordedHash != nullptr) extra.m_strHash = *entry.pRecordedHash;
      extra.m_uSize = entry.uDiskSize;
      if (report.Count(report.nExtra)) BW_LOG_INFO(VELMORA, "Found extra file %s", extra.m_strPath.c_str());
      m_vecExtraFiles.push_back(std::move(extra));
      continue;
    }
    if (fnGoOn && !fnGoOn()) return false;
    if (IsChanged(entry, table, *pLayerFolder, layerDir, bShouldHashFiles, pMemo, fnGoOn, report))
      m_setMissingChunks.insert(*entry.pChunk);
    else if (entry.bOnDisk)
      vecIntact.push_back(&entry);
  }
  for (const PathEntry* pEntry : vecIntact)
    if (m_setMissingChunks.count(*pEntry->pChunk) != 0) m_setIntactInMissing.insert(pEntry->strPath);
  report.Summary();
  return true;
}
