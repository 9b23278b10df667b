/*
 * Builds chunks from a folder, an archive or a chunks document, and hashes, checks and uninstalls
 * their files. Paths enter the file list through AddFile in normal form, relative to the chunk
 * directory, and the later disk work joins them to that directory. The chunk hash covers the
 * sorted paths and their content hashes, so a change to the list through AddFile by path or
 * RemoveFile clears it until UpdateHashesAndSizes computes it again. Work on many files can be
 * stopped through a callback asked between files, and a stop comes back as false.
 */
#include "core/model/chunk.h"

#include <algorithm>
#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/validation_output.h"
#include "common/logging/verify.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/chunks_xml_writer.h"
#include "core/model/chunk_archive_reader.h"
#include "core/model/content_path.h"
#include "core/model/internal/dir_listing.h"
#include "core/model/internal/file_hash.h"
#include "platform/file_below_folder.h"

namespace fs = std::filesystem;

const CBWString CChunk::STR_CHUNKS_FILENAME("chunks.xml");

CChunk::CChunk(const CBWString& strChunkDir, const CBWString& strArchivePath, const CBWString& strHash,
               uint64_t uChunkSize)
    : m_strChunkDir(strChunkDir), m_strHash(strHash), m_uChunkSize(uChunkSize), m_strArchivePath(strArchivePath) {}

// ---- Factories ----

CChunkPtr CChunk::Create() {
  CChunkPtr spChunk = std::make_shared<CChunk>(CBWString(), CBWString(), CBWString(), 0);
  if (BW_CREATE_FAILED(spChunk)) return nullptr;
  return spChunk;
}

CChunkPtr CChunk::Create(const CBWString& strChunkDir) {
  CChunkPtr spChunk = std::make_shared<CChunk>(strChunkDir, CBWString(), CBWString(), 0);
  if (BW_CREATE_FAILED(spChunk)) return nullptr;
  return spChunk;
}

CChunkPtr CChunk::Create(const CBWString& strChunkDir, const PathVec& vecPaths) {
  CChunkPtr spChunk = Create(strChunkDir);
  if (!spChunk) return nullptr;
  for (const CBWString& strPath : vecPaths) {
    // One refused path drops the whole chunk, so a caller never gets one with part of its files.
    if (BW_CALL_FAILED(spChunk->AddFile(strPath))) return nullptr;
  }
  return spChunk;
}

// Makes the chunks document for a folder that has none yet: it lists the files, hashes them and
// writes the result as a single chunk. An existing document or a folder without files makes it
// fail.
CChunkPtr CChunk::CreateFromChunkDir(const CBWString& strChunkDir) {
  if (BW_CHECK_FAILED(fs_is_directory(strChunkDir))) return nullptr;
  CBWString strChunksFile;
  if (BW_CALL_FAILED(fs_join(strChunkDir, STR_CHUNKS_FILENAME, strChunksFile))) return nullptr;
  if (BW_CHECK_FAILED(!fs_exists(strChunksFile))) return nullptr;

  PathVec vecPaths;
  // The listing comes before a temporary name is chosen and after the check for an existing
  // document, so neither of the two ends up among the chunk's files.
  if (BW_CALL_FAILED(Helper_GenerateFilesInDir(strChunkDir, CBWString(), vecPaths))) return nullptr;
  if (BW_CHECK_FAILED(!vecPaths.empty())) return nullptr;

  CChunkPtr spChunk = Create(strChunkDir, vecPaths);
  if (BW_IS_NULL(spChunk)) return nullptr;
  if (BW_CALL_FAILED(spChunk->UpdateHashesAndSizes())) return nullptr;
  const ChunkVec vecChunks(1, spChunk);
  // Written under a temporary name and put in place only when whole: a failed document
  // left behind would block every later attempt.
  CReplacementFile objTemp(strChunksFile);
  if (BW_CALL_FAILED(objTemp.ChooseTempName(kChunksTempPattern))) return nullptr;
  if (BW_CALL_FAILED(CChunksXMLWriter::WriteChunksFile(vecChunks, objTemp.GetTempPath()))) return nullptr;
  if (BW_CALL_FAILED(objTemp.CommitNew())) return nullptr;
  return spChunk;
}

namespace {

// A new chunk of the files fnExtract unpacks into strDestDir, stamped with the hash and size.
template <class Extract>
CChunkPtr ExtractStamped(const CBWString& strArchiveName, const CBWString& strDestDir, const CBWString& strHash,
                         const uint64_t uChunkSize, bool bLog, Extract fnExtract) {
  if (bLog) BW_LOG_INFO(VELMORA, "Start Archive Extract:  %s", strArchiveName.c_str());
  CChunkPtr spChunk = CChunk::Create(strDestDir);
  if (BW_IS_NULL(spChunk)) return nullptr;
  if (BW_CALL_FAILED(fnExtract(spChunk))) return nullptr;
  // The stamp comes after the extraction, because adding a file by its path alone clears the
  // chunk's hash and size.
  if (BW_CALL_FAILED(spChunk->SetHash(strHash))) return nullptr;
  // SetSize accepts a value only while the size is 0, which holds for a chunk just created.
  if (BW_CALL_FAILED(spChunk->SetSize(uChunkSize))) return nullptr;
  if (bLog) BW_LOG_INFO(VELMORA, "Finish Archive Extract: %s", strArchiveName.c_str());
  return spChunk;
}

}  // namespace

// Opens the archive by its path. The overload below reads one the caller already has open and uses
// the name only for the log. Both leave the common steps to ExtractStamped.
CChunkPtr CChunk::ExtractArchive(const CBWString& strArchiveFile, const CBWString& strDestDir, const CBWString& strHash,
                                 const uint64_t uChunkSize, CChangeProgress* pProgress, bool bLog,
                                 const KeptFiles* pKept, CBWString* pStrWriteError, platform::WrittenTree* pTree,
                                 const GoOn& fnGoOn) {
  // The lambda captures by reference, which holds because ExtractStamped calls it before it
  // returns.
  return ExtractStamped(strArchiveFile, strDestDir, strHash, uChunkSize, bLog, [&](const CChunkPtr& spChunk) {
    return CChunkArchiveReader::Extract(strArchiveFile, strDestDir, spChunk, pProgress, pKept, pStrWriteError, pTree,
                                        fnGoOn);
  });
}

CChunkPtr CChunk::ExtractArchive(platform::ReadOnlyFile& rArchive, const CBWString& strArchiveName,
                                 const CBWString& strDestDir, const CBWString& strHash, const uint64_t uChunkSize,
                                 CChangeProgress* pProgress, bool bLog, const KeptFiles* pKept,
                                 CBWString* pStrWriteError, platform::WrittenTree* pTree, const GoOn& fnGoOn) {
  return ExtractStamped(strArchiveName, strDestDir, strHash, uChunkSize, bLog, [&](const CChunkPtr& spChunk) {
    return CChunkArchiveReader::Extract(rArchive, strDestDir, spChunk, pProgress, pKept, pStrWriteError, pTree, fnGoOn);
  });
}

CChunkPtr CChunk::ExtractArchive(const CBWString& strArchiveFile, const CBWString& strDestDir) {
  // An empty hash and a size of 0 leave the chunk unstamped, so the update below does not return
  // early but hashes the extracted files.
  CChunkPtr spChunk = ExtractArchive(strArchiveFile, strDestDir, CBWString(), 0, nullptr, false);
  if (BW_IS_NULL(spChunk)) return nullptr;
  if (BW_CALL_FAILED(spChunk->UpdateHashesAndSizes())) return nullptr;
  return spChunk;
}

CChunk::LoadResult CChunk::LoadChunkDir(const CBWString& strLayerDir, ChunkVec& vecChunks) {
  CBWString strChunksFile;
  if (BW_CALL_FAILED(fs_join(strLayerDir, STR_CHUNKS_FILENAME, strChunksFile))) return LOAD_RESULT_FAILED;
  // A missing document has its own result, so a caller can tell a folder without one from a
  // document that could not be read.
  if (!fs_exists(strChunksFile)) return LOAD_RESULT_NO_CHUNKS_FILE;
  if (BW_CALL_FAILED(CChunksXMLParser::ParseChunksFile(strChunksFile, vecChunks))) return LOAD_RESULT_FAILED;
  return LOAD_RESULT_LOADED;
}

// ---- File list ----

namespace {

// Paths come from archives and documents: one that is absolute or leads out of the chunk
// directory would make later writes and removals reach outside the layer folder, and one
// that names the chunk directory itself names no file. The list keeps each path in its
// normal form, the one the disk's own listing gives, so that extraction writes, the list
// records and uninstalling removes the same name. Names listed from the disk are kept as
// their bytes.
bool NormalFilePath(const CBWString& strPath, CBWString& strNormalOut) {
  CBWString strWhy;
  if (NormalizeRelativeContentPath(strPath, strNormalOut, &strWhy,
                                   {.bAllowFolderItself = false, .bRequireUTF8 = false}))
    return true;
  BW_LOG_ERROR(VELMORA, "Refusing file path '%s' in chunk: %s", strPath.c_str(), strWhy.c_str());
  return false;
}

}  // namespace

bool CChunk::AddFile(const CBWString& strPath) {
  File file;
  if (!NormalFilePath(strPath, file.m_strPath)) return false;
  m_vecFiles.push_back(file);
  // The old hash no longer describes the list. Clearing it makes the next UpdateHashesAndSizes
  // compute it anew.
  m_strHash.clear();
  m_uChunkSize = 0;
  return true;
}

// Leaves the chunk's own hash and size alone, unlike the overload that takes only a path, so
// recorded files can be filled in without undoing a hash already set.
bool CChunk::AddFile(const CBWString& strPath, const CBWString& strHash, uint64_t uSize) {
  File file;
  if (!NormalFilePath(strPath, file.m_strPath)) return false;
  file.m_strHash = strHash;
  file.m_uSize = uSize;
  m_vecFiles.push_back(file);
  return true;
}

bool CChunk::RemoveFile(const CBWString& strPath) {
  CBWString strNormal;
  // The list holds normal forms, so the path is brought to the same form before it is compared.
  // Another spelling of a listed path then finds its entry.
  if (!NormalizeRelativeContentPath(strPath, strNormal, nullptr, {.bRequireUTF8 = false})) return false;
  auto it = std::find_if(m_vecFiles.begin(), m_vecFiles.end(),
                         [&strNormal](const File& file) { return file.m_strPath == strNormal; });
  if (it == m_vecFiles.end()) return false;
  // Removes one entry. AddFile does not look for a path that is already listed, so a duplicate
  // would stay.
  m_vecFiles.erase(it);
  m_strHash.clear();
  m_uChunkSize = 0;
  return true;
}

namespace {

CBWString JoinRelative(const CBWString& strPrefix, const CBWString& strName) {
  // The top level has an empty prefix and gets no leading slash, which would make the path
  // absolute. An empty prefix and "a" give "a", and "a" with "b" gives "a/b".
  if (strPrefix.empty()) return strName;
  return strPrefix + "/" + strName;
}

// Lists a folder depth first. The chain holds the real paths of the folders from the top down to
// the current one, against which each sub-folder is tested before it is entered.
bool GenerateFilesInDir(const fs::path& dir, const CBWString& strRelPrefix, CChunk::PathVec& vecOut,
                        model_internal::FolderChain& chain) {
  if (!fs_is_directory(dir)) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const CBWString strName = fs_to_string(it->path().filename());
    const CBWString strRel = JoinRelative(strRelPrefix, strName);
    // Only entries that are not folders are listed, so an empty folder leaves no trace in the
    // result.
    if (!fs_is_directory(it->path())) {
      vecOut.push_back(strRel);
      continue;
    }
    fs::path real;
    if (model_internal::WouldLoop(it->path(), chain, real)) {
      BW_LOG_WARN(VELMORA, "Not following a link into a loop: %s", fs_to_string(it->path()).c_str());
      continue;
    }
    chain.insert(real);
    GenerateFilesInDir(it->path(), strRel, vecOut, chain);  // result ignored, as for any sub-folder
    // Taken off again once the sub-folder is done, so a folder already left does not count as a
    // loop when a later link leads to it.
    chain.erase(real);
  }
  // A failed step ends the loop with the error set, so a listing cut short at this level is
  // reported as a failure.
  return !ec;
}

}  // namespace

bool CChunk::Helper_GenerateFilesInDir(const CBWString& strDir, const CBWString& strRelPrefix, PathVec& vecOut) {
  fs::path dir;
  if (!fs_to_path(strDir, dir) || !fs_is_directory(dir)) return false;
  model_internal::FolderChain chain;
  fs::path real;
  // The top folder joins the chain first, so a link further down that leads back to it is
  // recognised.
  if (!model_internal::WouldLoop(dir, chain, real)) chain.insert(real);
  return GenerateFilesInDir(dir, strRelPrefix, vecOut, chain);
}

// ---- Hashes and sizes ----

bool CChunk::ComputeHashesAndSizes(const CBWString& strDir, FileVec& vecFiles, const GoOn& fnGoOn) {
  fs::path dir;
  const bool bDirOk = fs_to_path(strDir, dir);
  // A path that is rooted, missing or a folder only marks its entry invalid, and the rest are
  // still measured. A file that cannot be read, or a stop, ends the pass with false.
  for (File& file : vecFiles) {
    if (fnGoOn && !fnGoOn()) return false;
    fs::path rel;
    // A rooted path must not reach the join below, because joining an absolute path would replace
    // the directory instead of extending it.
    if (!bDirOk || !fs_to_path(file.m_strPath, rel) || rel.has_root_path()) {
      file.m_bInvalid = true;
      continue;
    }
    const fs::path full = dir / rel;
    std::error_code ec;
    const fs::file_status status = fs::status(full, ec);
    if (ec || !fs::exists(status)) {
      file.m_bInvalid = true;
      continue;
    }
    if (BW_CHECK_FAILED(!fs::is_directory(status))) {
      file.m_bInvalid = true;
      continue;
    }
    CBWString strHash;
    uint64_t uSize = 0;
    const bool bHashed = model_internal::HashFileContent(full, strHash, uSize, fnGoOn);
    // A large file stops between its pieces too: a stop, not a failure.
    if (!bHashed && fnGoOn && !fnGoOn()) return false;
    if (BW_CALL_FAILED(bHashed)) return false;
    // Stored only after the whole file was read, so a stop in the middle leaves the entry's
    // earlier values in place.
    file.m_uSize = uSize;
    file.m_strHash = strHash;
  }
  return true;
}

// Does the same measuring relative to a folder held open. Here the first file that cannot be
// hashed ends the pass, and no entry is marked invalid.
bool CChunk::ComputeHashesAndSizesBelow(const platform::HeldFolder& rFolder, FileVec& vecFiles, const GoOn& fnGoOn) {
  for (File& file : vecFiles) {
    if (fnGoOn && !fnGoOn()) return false;
    CBWString strHash;
    uint64_t uSize = 0;
    // A large file stops between its pieces too: a stop, not a failure.
    const std::string strPath = file.m_strPath.GetUTF8();
    if (!model_internal::HashFileBelow(rFolder, strPath, strPath, strHash, uSize, fnGoOn)) return false;
    file.m_uSize = uSize;
    file.m_strHash = strHash;
  }
  return true;
}

namespace {

// SHA-256 of every path, then every hash, of a list already sorted by path.
bool HashSortedEntries(const CChunk::FileVec& vecFiles, CBWString& strHashOut) {
  // The order fed in is part of the result: files a and b with hashes h1 and h2 go in as a, b, h1,
  // h2. Any other order gives another chunk hash, which would no longer match those recorded
  // before.
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  for (const CChunk::File& file : vecFiles) {
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(file.m_strPath))) return false;
  }
  for (const CChunk::File& file : vecFiles) {
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(file.m_strHash))) return false;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  strHashOut = hasher.GetHash();
  return true;
}

}  // namespace

bool CChunk::ComputeHash(const CBWString& strDir, FileVec& vecFiles, CBWString& strHashOut, const GoOn& fnGoOn) {
  // Sorting makes the hash independent of the order in which the files were added or listed. The
  // caller's list stays sorted afterwards.
  std::sort(vecFiles.begin(), vecFiles.end(), FilePathCompare());
  if (BW_CALL_FAILED(ComputeHashesAndSizes(strDir, vecFiles, fnGoOn))) return false;
  if (BW_CALL_FAILED(HashSortedEntries(vecFiles, strHashOut))) return false;
  return true;
}

bool CChunk::ComputeHashOfEntries(FileVec& vecFiles, CBWString& strHashOut) {
  // Uses the hashes the entries already carry, so no file is read.
  std::sort(vecFiles.begin(), vecFiles.end(), FilePathCompare());
  return HashSortedEntries(vecFiles, strHashOut);
}

bool CChunk::UpdateHashesAndSizes(const GoOn& fnGoOn) {
  // Files are not read again while both values are set. A size of 0 counts as not set, so a hash
  // alone does not skip the work.
  if (!m_strHash.empty() && m_uChunkSize != 0) return true;
  m_strHash.clear();
  m_uChunkSize = 0;
  // ComputeHash measures and hashes every file itself; a separate pass before it would
  // read each file twice for the same result.
  if (BW_CALL_FAILED(ComputeHash(m_strChunkDir, m_vecFiles, m_strHash, fnGoOn))) return false;
  return true;
}

bool CChunk::UpdateHashesAndSizesBelow(const platform::HeldFolder& rFolder, const GoOn& fnGoOn) {
  if (!m_strHash.empty() && m_uChunkSize != 0) return true;
  m_strHash.clear();
  m_uChunkSize = 0;
  // The same sort as in ComputeHash, so both ways give the same hash for the same files.
  std::sort(m_vecFiles.begin(), m_vecFiles.end(), FilePathCompare());
  if (!ComputeHashesAndSizesBelow(rFolder, m_vecFiles, fnGoOn)) return false;
  if (BW_CALL_FAILED(HashSortedEntries(m_vecFiles, m_strHash))) return false;
  return true;
}

bool CChunk::ValidateHashes(CValidationOutput& rOutput, CBWString* pStrHashOut) const {
  if (BW_CHECK_FAILED(!m_strChunkDir.empty())) return false;
  FileVec vecWork;
  vecWork.reserve(m_vecFiles.size());
  // Only the paths are copied, so each hash and invalid mark in the working list comes from the
  // disk and the recorded list stays as it is.
  for (const File& file : m_vecFiles) {
    File work;
    work.m_strPath = file.m_strPath;
    vecWork.push_back(work);
  }
  if (BW_CALL_FAILED(ComputeHashesAndSizes(m_strChunkDir, vecWork))) return false;
  // The measuring kept the order, so an index names the same file in both lists. The working list
  // may be sorted only after this loop.
  for (size_t i = 0; i < m_vecFiles.size(); ++i) {
    const File& recorded = m_vecFiles[i];
    const File& work = vecWork[i];
    if (work.m_bInvalid) {
      rOutput.AddError(CBWString::FormatString("File is invalid: %s", recorded.m_strPath.c_str()));
      continue;
    }
    if (work.m_strHash == recorded.m_strHash) continue;
    rOutput.AddError(CBWString::FormatString("File hashes do not match: (%s, %s) (%s, %s)", recorded.m_strPath.c_str(),
                                             work.m_strPath.c_str(), recorded.m_strHash.c_str(),
                                             work.m_strHash.c_str()));
  }
  // True means that the comparison was carried out. Files that differ or are invalid show only in
  // rOutput.
  if (pStrHashOut == nullptr) return true;
  // The working list already holds what the disk gives; sorting it and feeding it yields
  // the chunk hash without reading every file again.
  std::sort(vecWork.begin(), vecWork.end(), FilePathCompare());
  if (BW_CALL_FAILED(HashSortedEntries(vecWork, *pStrHashOut))) return false;
  return true;
}

// ---- Setters ----

bool CChunk::SetHash(const CBWString& strHash) {
  // A hash that is set cannot be replaced directly. AddFile by path and RemoveFile clear it, after
  // which a new one is accepted.
  if (!m_strHash.empty()) return false;
  m_strHash = strHash;
  return true;
}

bool CChunk::SetSize(uint64_t uSize) {
  // A size of 0 stands for not set, so a size other than 0 can be given only once until something
  // clears it.
  if (BW_CHECK_FAILED(m_uChunkSize == 0)) return false;
  m_uChunkSize = uSize;
  return true;
}

bool CChunk::SetArchiveSize(int64_t nArchiveSize) {
  if (BW_CHECK_FAILED(m_nArchiveSize == 0)) return false;
  m_nArchiveSize = nArchiveSize;
  return true;
}

// ---- Disk ----

bool CChunk::DeleteArchive() {
  // Chunks from the Create factories have no archive path, so for them there is nothing to delete.
  if (m_strArchivePath.empty()) return false;
  if (BW_CHECK_FAILED(fs_exists(m_strArchivePath))) return false;
  if (BW_CALL_FAILED(fs_remove(m_strArchivePath))) return false;
  return true;
}

namespace {

// Removes the folders that the removal of a file left empty, from its folder upwards, and
// stops at the chunk directory.
void RemoveEmptyParents(const fs::path& chunkDir, fs::path dir) {
  // For the file a/b/f this tries b, then a, and ends at the first folder that still holds
  // something. The equivalence test keeps the chunk directory itself, even when it is empty.
  while (fs_exists(dir) && IsPathInsideFolder(dir, chunkDir, false) && !fs_equivalent(dir, chunkDir) &&
         fs_is_empty(dir)) {
    if (BW_CALL_FAILED(fs_remove(dir))) {
      BW_LOG_ERROR(VELMORA, "Unable to remove an empty directory while uninstalling a chunk: %s (%s)",
                   fs_to_string(dir).c_str(), fs_last_error());
      return;
    }
    dir = dir.parent_path();
  }
}

}  // namespace

bool CChunk::Uninstall() {
  fs::path chunkDir;
  if (m_strChunkDir.empty() || !fs_to_path(m_strChunkDir, chunkDir)) {
    BW_LOG_ERROR(VELMORA, "Unable to uninstall chunk %s.  No chunk dir specified.", m_strHash.c_str());
    return false;
  }
  // Each file is handled on its own: one that is refused, missing or cannot be removed is logged
  // and the loop goes on. The result is false only when there is no usable chunk directory.
  for (const File& file : m_vecFiles) {
    BW_LOG_INFO(VELMORA, "Removing file %s", file.m_strPath.c_str());
    CBWString strNormal;
    fs::path full;
    if (!NormalFilePath(file.m_strPath, strNormal) || !fs_to_path(strNormal, full)) continue;
    full = chunkDir / full;
    // A link inside the layer must not lead the removal to a file elsewhere.
    if (!IsPathInsideFolder(full.parent_path(), chunkDir, true)) {
      BW_LOG_ERROR(VELMORA, "Refusing to remove a file outside the chunk directory: %s", fs_to_string(full).c_str());
      continue;
    }
    if (fs_exists(full)) {
      if (!fs_remove(full))
        BW_LOG_WARN(VELMORA, "Unable to remove a file while uninstalling a chunk: %s (%s)", file.m_strPath.c_str(),
                    fs_last_error());
    } else {
      BW_LOG_WARN(VELMORA, "Attempting to uninstall a missing chunk file: %s", fs_to_string(full).c_str());
    }
    // Runs for a missing file too, so a folder that was emptied earlier is still cleared away.
    RemoveEmptyParents(chunkDir, full.parent_path());
  }
  return true;
}
