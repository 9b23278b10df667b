#include "core/model/layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/validation_output.h"
#include "common/logging/verify.h"
#include "core/content_files/chunks_xml_writer.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "platform/folder_writer.h"
#include "platform/held_folder.h"

namespace fs = std::filesystem;

CLayer::CLayer(const CBWString& strLayerDir, const CBWString& strHash, uint64_t uSize, bool bExplicitDir)
    : m_strLayerDir(strLayerDir), m_bExplicitDir(bExplicitDir), m_strHash(strHash), m_uSize(uSize) {}

namespace {

CLayerPtr NewLayer(const CBWString& strLayerDir, const CBWString& strHash, uint64_t uSize, bool bExplicitDir) {
  CLayerPtr spLayer = std::make_shared<CLayer>(strLayerDir, strHash, uSize, bExplicitDir);
  if (BW_CREATE_FAILED(spLayer)) return nullptr;
  return spLayer;
}

// A hash becomes a folder name only when it is one: anything else could name a folder
// elsewhere ("..") or not be a folder name at all.
bool CheckFolderHash(const CBWString& strHash) {
  if (IsValidContentHash(strHash)) return true;
  BW_LOG_ERROR(VELMORA, "Layer hash '%s' cannot name a folder: 64 lowercase hexadecimal characters expected",
               strHash.c_str());
  return false;
}

// The one chunk of a layer made from the files of its folder. A "chunks.xml" already there
// is replaced when the layer is saved; counted as one of the layer's files it would no
// longer match its recorded hash. Null, logged, when no other file is left.
CChunkPtr ChunkOfLayerFiles(const CBWString& strLayerDir, CChunk::PathVec& vecPaths) {
  vecPaths.erase(std::remove(vecPaths.begin(), vecPaths.end(), CLayer::STR_CHUNKS_FILE), vecPaths.end());
  if (vecPaths.empty()) {
    BW_LOG_ERROR(VELMORA, "Directory had no files to create chunk from: %s", strLayerDir.c_str());
    return nullptr;
  }
  CChunkPtr spChunk = CChunk::Create(strLayerDir, vecPaths);
  if (BW_IS_NULL(spChunk)) return nullptr;
  return spChunk;
}

}  // namespace

// ---- Factories ----

CLayerPtr CLayer::Create() { return NewLayer(CBWString(), CBWString(), 0, false); }

CLayerPtr CLayer::CreateFromDirOnly(const CBWString& strLayerDir, bool bExplicitDir) {
  return NewLayer(strLayerDir, CBWString(), 0, bExplicitDir);
}

CLayerPtr CLayer::CreateFromExplicitDir(const CBWString& strLayerDir, const CBWString& strHash, int /*nUnused*/) {
  return NewLayer(strLayerDir, strHash, 0, true);
}

CLayerPtr CLayer::CreateFromHash(const CBWString& strBaseDir, const CBWString& strHash, uint64_t uSize) {
  if (!CheckFolderHash(strHash)) return nullptr;
  CBWString strDirName;
  GetDirName(strHash, strDirName);
  CBWString strLayerDir;
  if (BW_CALL_FAILED(fs_join(strBaseDir, strDirName, strLayerDir))) return nullptr;
  return NewLayer(strLayerDir, strHash, uSize, false);
}

CLayerPtr CLayer::Snapshot() const {
  CLayerPtr spCopy = NewLayer(m_strLayerDir, m_strHash, m_uSize, m_bExplicitDir);
  if (!spCopy) return nullptr;
  spCopy->m_vecChunks = m_vecChunks;
  spCopy->m_mapChunks = m_mapChunks;
  return spCopy;
}

CLayerPtr CLayer::CreateFromSingleChunkDir(const CBWString& strLayerDir, bool bExplicitDir,
                                           const CChunk::GoOn& fnGoOn) {
  CChunk::PathVec vecPaths;
  if (BW_CALL_FAILED(GenerateFileList(strLayerDir, CBWString(), vecPaths))) return nullptr;
  CChunkPtr spChunk = ChunkOfLayerFiles(strLayerDir, vecPaths);
  if (!spChunk) return nullptr;
  if (BW_CALL_FAILED(spChunk->UpdateHashesAndSizes(fnGoOn))) return nullptr;
  CLayerPtr spLayer = NewLayer(strLayerDir, CBWString(), 0, bExplicitDir);
  if (!spLayer) return nullptr;
  if (BW_CALL_FAILED(spLayer->AddChunk(spChunk))) return nullptr;
  if (BW_CALL_FAILED(spLayer->UpdateHashAndSaveLayerDir())) return nullptr;
  return spLayer;
}

CLayerPtr CLayer::CreateFromSingleChunkFolder(const platform::HeldFolder& rFolder, const CBWString& strLayerDir,
                                              bool bExplicitDir, const CChunk::GoOn& fnGoOn) {
  return CreateFromFolder(rFolder, strLayerDir, bExplicitDir, fnGoOn, nullptr);
}

CLayerPtr CLayer::CreateFromSingleChunkFolder(platform::WrittenTree& rTree, const CBWString& strLayerDir,
                                              bool bExplicitDir, const CChunk::GoOn& fnGoOn) {
  return CreateFromFolder(rTree.Root(), strLayerDir, bExplicitDir, fnGoOn, &rTree);
}

CLayerPtr CLayer::CreateFromFolder(const platform::HeldFolder& rFolder, const CBWString& strLayerDir, bool bExplicitDir,
                                   const CChunk::GoOn& fnGoOn, platform::WrittenTree* pTree) {
  CChunk::PathVec vecPaths;
  if (!GenerateFileList(rFolder, strLayerDir, vecPaths)) return nullptr;
  CChunkPtr spChunk = ChunkOfLayerFiles(strLayerDir, vecPaths);
  if (!spChunk) return nullptr;
  if (!spChunk->UpdateHashesAndSizesBelow(rFolder, fnGoOn)) return nullptr;
  CLayerPtr spLayer = NewLayer(strLayerDir, CBWString(), 0, bExplicitDir);
  if (!spLayer) return nullptr;
  if (BW_CALL_FAILED(spLayer->AddChunk(spChunk))) return nullptr;
  // The layer's hash from its chunk's, which was just read from the files held: hashing
  // them again (UpdateHashesAndSizes) would read them by path.
  VecHashes vecHashes(1, spChunk->GetHash());
  if (BW_CALL_FAILED(ComputeHash(vecHashes, spLayer->m_strHash))) return nullptr;
  spLayer->m_uSize = spChunk->GetSize();
  if (!WriteChunksFileIn(rFolder, spLayer->m_vecChunks, strLayerDir, pTree)) return nullptr;
  return spLayer;
}

bool CLayer::GetDirName(const CBWString& strHash, CBWString& strDirNameOut) {
  strDirNameOut = CContentFolderNames::LayerName(strHash);
  return !strDirNameOut.empty();
}

// ---- Chunks ----

bool CLayer::SetLayerDir(const CBWString& strLayerDir) {
  m_strLayerDir = strLayerDir;
  return true;
}

bool CLayer::AddChunk(const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  if (BW_CHECK_FAILED(m_mapChunks.find(spChunk->GetHash()) == m_mapChunks.end())) return false;
  m_mapChunks.emplace(spChunk->GetHash(), spChunk);
  m_vecChunks.push_back(spChunk);
  return true;
}

CChunkPtr CLayer::AddChunkArchive(const CBWString& strArchiveFile) {
  CChunkPtr spChunk = CChunk::ExtractArchive(strArchiveFile, m_strLayerDir);
  if (BW_IS_NULL(spChunk)) return nullptr;
  if (BW_CALL_FAILED(spChunk->UpdateHashesAndSizes())) return nullptr;
  if (BW_CALL_FAILED(AddChunk(spChunk))) return nullptr;
  return spChunk;
}

CChunkPtr CLayer::GetChunk(const CBWString& strChunkHash) const {
  for (const CChunkPtr& spChunk : m_vecChunks) {
    if (spChunk && spChunk->GetHash() == strChunkHash) return spChunk;
  }
  return nullptr;
}

bool CLayer::RemoveAllChunks() {
  m_vecChunks.clear();
  m_mapChunks.clear();
  return true;
}

bool CLayer::RemoveChunk(const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  return RemoveChunk(CBWString(spChunk->GetHash()));
}

bool CLayer::RemoveChunk(const CBWString& strChunkHash) {
  auto itMap = m_mapChunks.find(strChunkHash);
  if (BW_CHECK_FAILED(itMap != m_mapChunks.end())) return false;
  m_mapChunks.erase(itMap);
  auto it = std::find_if(m_vecChunks.begin(), m_vecChunks.end(),
                         [&strChunkHash](const CChunkPtr& sp) { return sp && sp->GetHash() == strChunkHash; });
  if (it == m_vecChunks.end()) return false;
  m_vecChunks.erase(it);
  return true;
}

bool CLayer::UninstallChunk(const CChunkPtr& spChunk) {
  if (BW_IS_NULL_ARG(spChunk)) return false;
  RemoveChunk(spChunk);
  if (spChunk->GetChunkDir().empty()) spChunk->SetChunkDir(m_strLayerDir);
  return spChunk->Uninstall();
}

bool CLayer::UninstallChunk(const CBWString& strChunkHash) {
  CChunkPtr spChunk = GetChunk(strChunkHash);
  if (BW_IS_NULL(spChunk)) return false;
  return UninstallChunk(spChunk);
}

// ---- Hashes ----

bool CLayer::UpdateHashesAndSizes() {
  if (BW_CHECK_FAILED(!m_vecChunks.empty())) return false;
  m_mapChunks.clear();
  m_strHash.clear();
  m_uSize = 0;
  for (const CChunkPtr& spChunk : m_vecChunks) {
    if (BW_IS_NULL(spChunk)) return false;
    if (BW_CALL_FAILED(spChunk->UpdateHashesAndSizes())) return false;
    m_uSize += spChunk->GetSize();
  }
  VecHashes vecHashes;
  vecHashes.reserve(m_vecChunks.size());
  for (const CChunkPtr& spChunk : m_vecChunks) {
    vecHashes.push_back(spChunk->GetHash());
    m_mapChunks.emplace(spChunk->GetHash(), spChunk);  // the first of equal hashes keeps the entry
  }
  CBWString strHash;
  if (BW_CALL_FAILED(ComputeHash(vecHashes, strHash))) return false;
  m_strHash = strHash;
  return true;
}

bool CLayer::ComputeHash(VecHashes& vecHashes, CBWString& strHashOut) {
  std::sort(vecHashes.begin(), vecHashes.end());
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  for (const CBWString& strHash : vecHashes) {
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strHash))) return false;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  strHashOut = hasher.GetHash();
  return true;
}

bool CLayer::ValidateHashes(CValidationOutput& rOutput) {
  const size_t nErrorsBefore = rOutput.GetErrors().size();
  VecHashes vecComputed;
  for (const CChunkPtr& spChunk : m_vecChunks) {
    if (BW_IS_NULL(spChunk)) return false;
    CBWString strChunkHash;
    if (BW_CALL_FAILED(spChunk->ValidateHashes(rOutput, &strChunkHash))) return false;
    vecComputed.push_back(strChunkHash);
  }
  CBWString strComputed;
  if (BW_CALL_FAILED(ComputeHash(vecComputed, strComputed))) return false;
  if (rOutput.GetErrors().size() > nErrorsBefore)
    rOutput.AddError(CBWString::FormatString("Layer '%s' does not validate. Some chunks invalid.", m_strHash.c_str()));
  if (m_strHash != strComputed)
    rOutput.AddError(CBWString::FormatString("Layer '%s' does not validate. Hashes don't match. %s != %s",
                                             m_strHash.c_str(), m_strHash.c_str(), strComputed.c_str()));
  return true;
}

// ---- Layer directory ----

bool CLayer::LoadLayerDir(bool bIgnoreErrors) {
  if (BW_CHECK_FAILED(m_vecChunks.empty())) return false;
  const CChunk::LoadResult eResult = CChunk::LoadChunkDir(m_strLayerDir, m_vecChunks);
  if (eResult == CChunk::LOAD_RESULT_NO_CHUNKS_FILE) return true;
  if (eResult == CChunk::LOAD_RESULT_FAILED) {
    m_vecChunks.clear();
    if (bIgnoreErrors) return true;
    BW_LOG_ERROR(VELMORA, "Result: %d", static_cast<int>(eResult));
    return false;
  }
  for (const CChunkPtr& spChunk : m_vecChunks) {
    if (BW_IS_NULL(spChunk)) return false;
    if (BW_CHECK_FAILED(m_mapChunks.find(spChunk->GetHash()) == m_mapChunks.end())) return false;
    m_mapChunks.emplace(spChunk->GetHash(), spChunk);
  }
  return true;
}

namespace {

// The layer directory without a trailing separator, so that its parent is the folder
// that holds it.
fs::path TrimmedDir(const fs::path& dir) {
  fs::path trimmed = dir;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  return trimmed;
}

}  // namespace

bool CLayer::SaveLayerDir() {
  if (m_bExplicitDir) return true;
  if (!CheckFolderHash(m_strHash)) return false;
  CBWString strNewName;
  GetDirName(m_strHash, strNewName);
  fs::path current;
  if (BW_CALL_FAILED(fs_to_path(m_strLayerDir, current))) return false;
  // Without "." elements, doubled or trailing separators the parent is the folder that holds
  // the layer.
  current = TrimmedDir(fs_normalize(current));
  const fs::path newPath = current.parent_path() / fs::path(strNewName.GetUTF8());
  const CBWString strNewPath = fs_to_string(newPath);
  // The same folder however its name is written (or reached through a link): it must never
  // be taken for another folder in the way and removed.
  if (current == newPath || fs_equivalent(current, newPath)) {
    BW_LOG_INFO(VELMORA, "Layer dir has correct hash '%s'", strNewName.c_str());
    return true;
  }
  if (!fs_exists(current)) {
    // A run that ended between the rename and the product document's update left the
    // folder under its new name (or the folder is gone). The layer was read from the
    // missing folder, as empty, so it starts again from an empty folder of the new name:
    // files left from the earlier run would be known to no chunk list.
    BW_LOG_WARN(VELMORA, "Layer dir '%s' is missing; starting '%s' afresh", m_strLayerDir.c_str(), strNewPath.c_str());
    if (fs_exists(newPath) && BW_CALL_FAILED(fs_remove_all(newPath) > 0)) return false;
    if (BW_CALL_FAILED(fs_create_directories(strNewPath))) return false;
    m_strLayerDir = strNewPath;
    return true;
  }
  BW_LOG_INFO(VELMORA, "Renaming layer dir '%s' to '%s'", m_strLayerDir.c_str(), strNewPath.c_str());
  if (fs_exists(newPath) && BW_CALL_FAILED(fs_remove_all(newPath) > 0)) return false;
  if (BW_CALL_FAILED(fs_rename(current, newPath))) {
    BW_LOG_ERROR(VELMORA, "Failed to rename '%s' to '%s' (%s)", m_strLayerDir.c_str(), strNewPath.c_str(),
                 fs_last_error());
    return false;
  }
  m_strLayerDir = strNewPath;
  return true;
}

bool CLayer::SaveChunksFile() { return WriteChunksFile(m_strLayerDir, m_vecChunks); }

bool CLayer::WriteChunksFile(const CBWString& strLayerDir, const ChunkVec& vecChunks) {
  CBWString strChunksPath;
  if (BW_CALL_FAILED(fs_join(strLayerDir, STR_CHUNKS_FILE, strChunksPath))) return false;
  // The writer creates the temporary file itself and refuses an existing one, so only its
  // name is chosen here; a partial document goes with objTemp and the old one stays.
  CReplacementFile objTemp(strChunksPath);
  if (BW_CALL_FAILED(objTemp.ChooseTempName(CChunk::kChunksTempPattern))) return false;
  if (BW_CALL_FAILED(CChunksXMLWriter::WriteChunksFile(vecChunks, objTemp.GetTempPath()))) return false;
  // One rename replaces the old document: a reader sees the old or the new one, never
  // none.
  if (!objTemp.CommitReplacing()) {
    BW_REPORT(ReportCallFailed, "rename(strTempPath, strChunksPath)");
    return false;
  }
  BW_LOG_INFO(VELMORA, "Saved %s", strChunksPath.c_str());
  return true;
}

bool CLayer::WriteChunksFile(const platform::HeldFolder& rLayerFolder, const ChunkVec& vecChunks,
                             const CBWString& strFolderForLog) {
  return WriteChunksFileIn(rLayerFolder, vecChunks, strFolderForLog, nullptr);
}

bool CLayer::WriteChunksFile(platform::WrittenTree& rTree, const ChunkVec& vecChunks,
                             const CBWString& strFolderForLog) {
  return WriteChunksFileIn(rTree.Root(), vecChunks, strFolderForLog, &rTree);
}

bool CLayer::WriteChunksFileIn(const platform::HeldFolder& rLayerFolder, const ChunkVec& vecChunks,
                               const CBWString& strFolderForLog, platform::WrittenTree* pTree) {
  CReplacementFile objTemp(rLayerFolder, STR_CHUNKS_FILE);
  if (!objTemp.CreateTemp(CChunk::kChunksTempPattern)) {
    fs_set_last_error(objTemp.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Unable to create a temporary chunk list in %s (%s)", strFolderForLog.c_str(),
                 objTemp.GetErrorText().c_str());
    return false;
  }
  // Written through the temporary file's descriptor alone; a partial document goes with
  // objTemp and the old one stays.
  if (BW_CALL_FAILED(CChunksXMLWriter::WriteChunksFile(vecChunks, objTemp.GetDescriptor(), objTemp.GetTempPath())))
    return false;
  // One rename in the folder held replaces the old document: a reader sees the old or the
  // new one, never none. The tree counts the file written, as that rename leaves it,
  // whatever comes to have its name later.
  const auto fnCommit = [&objTemp] { return objTemp.CommitReplacing(); };
  int nError = 0;
  const bool bCommitted =
      pTree != nullptr ? pTree->NoteRenamedFile(STR_CHUNKS_FILE.GetUTF8(), objTemp.GetDescriptor(), fnCommit, nError)
                       : fnCommit();
  if (nError != 0) {
    fs_set_last_error(std::strerror(nError));
    BW_LOG_ERROR(VELMORA, "Unable to look at the chunk list written in %s (%s)", strFolderForLog.c_str(),
                 std::strerror(nError));
    return false;
  }
  if (!bCommitted) {
    fs_set_last_error(objTemp.GetErrorText().GetUTF8());
    BW_LOG_ERROR(VELMORA, "Unable to put the chunk list in place in %s (%s)", strFolderForLog.c_str(),
                 objTemp.GetErrorText().c_str());
    return false;
  }
  CBWString strSaved = STR_CHUNKS_FILE;
  if (!strFolderForLog.empty()) fs_join(strFolderForLog, STR_CHUNKS_FILE, strSaved);
  BW_LOG_INFO(VELMORA, "Saved %s", strSaved.c_str());
  return true;
}

bool CLayer::SetChunks(const ChunkVec& vecChunks) {
  ChunkMap mapChunks;
  for (const CChunkPtr& spChunk : vecChunks) {
    if (BW_IS_NULL(spChunk)) return false;
    if (BW_CHECK_FAILED(mapChunks.emplace(spChunk->GetHash(), spChunk).second)) return false;
  }
  m_vecChunks = vecChunks;
  m_mapChunks = std::move(mapChunks);
  return true;
}

bool CLayer::UpdateHashAndSaveLayerDir() {
  if (BW_CALL_FAILED(UpdateHashesAndSizes())) return false;
  if (BW_CALL_FAILED(SaveChunksFile())) return false;
  if (BW_CALL_FAILED(SaveLayerDir())) return false;
  return true;
}

// ---- File listing ----

namespace {

// What a folder the file list is made of may hold: a file list reads regular files and
// folders only, and follows no link. Anything else is refused by name, since opening it
// could wait for ever (a named pipe), read without end (a device) or read outside the
// folder (a link).
const char* WhyNotListed(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::symlink:
      return "a symbolic link";
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file or folder";
  }
}

// Refuses (logged) a name the chunk list made of the listing would not carry as itself: read
// back, it would name another file (two files as one entry) or none.
bool IsNameCarried(const std::string& strName, const CBWString& strFolderForLog, const CBWString& strRel) {
  const CBWString strWhy = WhyChunkListCannotCarry(strName);
  if (strWhy.empty()) return true;
  BW_LOG_ERROR(VELMORA, "Refusing the folder '%s': its entry '%s' %s", strFolderForLog.c_str(),
               strRel.ToPrintable(4096).c_str(), strWhy.c_str());
  return false;
}

bool GenerateFileListIn(const fs::path& base, const CBWString& strCurRelative, CChunk::PathVec& vecOut) {
  fs::path dir = base;
  if (!strCurRelative.empty()) dir /= fs::path(strCurRelative.GetUTF8());
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    BW_LOG_ERROR(VELMORA, "Cannot list the files of '%s': it is not a folder (a link is not followed)", dir.c_str());
    return false;
  }
  fs::directory_iterator it(dir, ec);
  if (BW_CHECK_FAILED(!ec)) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string strRaw = it->path().filename().string();
    const CBWString strName(strRaw.data(), strRaw.size());
    const CBWString strRel = strCurRelative.empty() ? strName : strCurRelative + "/" + strName;
    if (!IsNameCarried(strRaw, fs_to_string(base), strRel)) return false;
    std::error_code ecEntry;
    const fs::file_status status = it->symlink_status(ecEntry);
    if (fs::is_regular_file(status)) {
      vecOut.push_back(strRel);
      continue;
    }
    if (!fs::is_directory(status)) {
      BW_LOG_ERROR(VELMORA, "Refusing the folder '%s': its entry '%s' is %s", base.c_str(), strRel.c_str(),
                   ecEntry ? ecEntry.message().c_str() : WhyNotListed(status));
      return false;
    }
    if (BW_CALL_FAILED(GenerateFileListIn(base, strRel, vecOut))) return false;
  }
  return !BW_CHECK_FAILED(!ec);
}

// The same below a held folder: each folder opened from the one before through no link.
bool GenerateFileListHeld(const platform::HeldFolder& rDir, const CBWString& strNameForLog,
                          const CBWString& strCurRelative, CChunk::PathVec& vecOut) {
  std::vector<platform::FolderEntry> vecEntries;
  int nError = 0;
  if (!rDir.List(vecEntries, nError)) {
    BW_LOG_ERROR(VELMORA, "Cannot list the files of '%s' in '%s' (%s)",
                 strCurRelative.empty() ? "." : strCurRelative.c_str(), strNameForLog.c_str(), std::strerror(nError));
    return false;
  }
  for (const platform::FolderEntry& entry : vecEntries) {
    const CBWString strName(entry.strName.data(), entry.strName.size());
    const CBWString strRel = strCurRelative.empty() ? strName : strCurRelative + "/" + strName;
    if (!IsNameCarried(entry.strName, strNameForLog, strRel)) return false;
    if (entry.eKind == platform::FolderEntry::Kind::kRegularFile) {
      vecOut.push_back(strRel);
      continue;
    }
    const char* szWhy = entry.eKind == platform::FolderEntry::Kind::kLink ? "a symbolic link"
                        : entry.eKind == platform::FolderEntry::Kind::kOther
                            ? "not a regular file or folder (a named pipe, a device or a socket)"
                            : nullptr;
    platform::HeldFolder objSub;
    platform::FolderIdentity objIdentity;
    if (szWhy == nullptr && !objSub.OpenChild(rDir, entry.strName, objIdentity, nError))
      szWhy = nError == ELOOP ? "a symbolic link" : std::strerror(nError);
    if (szWhy != nullptr) {
      BW_LOG_ERROR(VELMORA, "Refusing the folder '%s': its entry '%s' is %s", strNameForLog.c_str(), strRel.c_str(),
                   szWhy);
      return false;
    }
    if (!GenerateFileListHeld(objSub, strNameForLog, strRel, vecOut)) return false;
  }
  return true;
}

}  // namespace

bool GenerateFileList(const platform::HeldFolder& rFolder, const CBWString& strNameForLog, CChunk::PathVec& vecOut) {
  return GenerateFileListHeld(rFolder, strNameForLog, CBWString(), vecOut);
}

bool GenerateFileList(const CBWString& strBaseDir, const CBWString& strCurRelative, CChunk::PathVec& vecOut) {
  fs::path base;
  if (BW_CALL_FAILED(fs_to_path(strBaseDir, base))) return false;
  return GenerateFileListIn(base, strCurRelative, vecOut);
}
