// CChunk: a group of files inside one layer directory, identified by a hash over the
// files' relative paths and content hashes; the unit of download and installation.
//
// Used by one thread at a time (the librarian extracts and hashes on its disk thread).
// Held by CChunkPtr and shared by the layers and chunk vectors that list it; a chunk holds
// no link back to its layer. Never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"

class CChunk;
class CChangeProgress;
class CValidationOutput;
namespace platform {
class HeldFolder;
class ReadOnlyFile;
class WrittenTree;
}  // namespace platform

using CChunkPtr = std::shared_ptr<CChunk>;
using ChunkVec = std::vector<CChunkPtr>;

class CChunk {
 public:
  // Asked before each file is hashed, and between the pieces of a large one: false stops
  // the hashing, which then fails (the service is ending, say). Empty: hashing runs to its
  // end.
  using GoOn = std::function<bool()>;
  struct File {
    CBWString m_strPath;  // relative to the chunk directory, in normal form ('/' as separator)
    CBWString m_strHash;  // SHA-256 of the content as 64 lowercase hex characters; may be empty
    uint64_t m_uSize = 0;
    bool m_bInvalid = false;  // set by hashing when the file was missing or a directory
  };
  using FileVec = std::vector<File>;
  using PathVec = std::vector<CBWString>;
  // Files an extraction does not write from the archive, since they are already in place
  // below its destination with the archive's content (kept from the installed folder once
  // checked): for each path ('/' as separator) its SHA-256.
  struct KeptFiles {
    std::unordered_map<std::string, CBWString> mapHashes;
  };

  enum LoadResult : int32_t {
    LOAD_RESULT_LOADED = 0,
    LOAD_RESULT_NO_CHUNKS_FILE = 1,
    LOAD_RESULT_FAILED = 2,
  };

  // "chunks.xml", the chunk list of a layer directory.
  static const CBWString STR_CHUNKS_FILENAME;
  // The temporary name a new "chunks.xml" is written under before it is put in place
  // (CReplacementFile's pattern).
  static constexpr const char* kChunksTempPattern = "chunks-%lld.xml";

  // Orders file entries by path, byte-wise as unsigned values (a prefix sorts first).
  struct FilePathCompare {
    bool operator()(const File& a, const File& b) const { return a.m_strPath < b.m_strPath; }
  };

  CChunk(const CBWString& strChunkDir, const CBWString& strArchivePath, const CBWString& strHash, uint64_t uChunkSize);
  CChunk(const CChunk&) = delete;
  CChunk& operator=(const CChunk&) = delete;

  static CChunkPtr Create();
  static CChunkPtr Create(const CBWString& strChunkDir);
  static CChunkPtr Create(const CBWString& strChunkDir, const PathVec& vecPaths);
  // A chunk of every file under the directory, hashed, and the directory's new "chunks.xml"
  // listing it. Refused when the directory already holds a "chunks.xml".
  static CChunkPtr CreateFromChunkDir(const CBWString& strChunkDir);
  // Extracts a chunk archive into the directory as a new chunk stamped with the given hash
  // and size; each file entry holds the size and SHA-256 of the bytes written for it (the
  // chunk hash is not computed). pProgress may be null. pKept, pStrWriteError, pTree and fnGoOn
  // as in CChunkArchiveReader::Extract.
  static CChunkPtr ExtractArchive(const CBWString& strArchiveFile, const CBWString& strDestDir,
                                  const CBWString& strHash, const uint64_t uChunkSize, CChangeProgress* pProgress,
                                  bool bLog, const KeptFiles* pKept = nullptr, CBWString* pStrWriteError = nullptr,
                                  platform::WrittenTree* pTree = nullptr, const GoOn& fnGoOn = {});
  // The same for an archive held open (CChunkArchiveReader::Extract); strArchiveName names it
  // in the log.
  static CChunkPtr ExtractArchive(platform::ReadOnlyFile& rArchive, const CBWString& strArchiveName,
                                  const CBWString& strDestDir, const CBWString& strHash, const uint64_t uChunkSize,
                                  CChangeProgress* pProgress, bool bLog, const KeptFiles* pKept = nullptr,
                                  CBWString* pStrWriteError = nullptr, platform::WrittenTree* pTree = nullptr,
                                  const GoOn& fnGoOn = {});
  // The same without a known hash or size: the extracted files are hashed.
  static CChunkPtr ExtractArchive(const CBWString& strArchiveFile, const CBWString& strDestDir);

  // Appends the chunks listed in the layer directory's "chunks.xml".
  static LoadResult LoadChunkDir(const CBWString& strLayerDir, ChunkVec& vecChunks);

  // Appends an entry with an empty hash and size 0 and unsets the chunk's hash and size.
  // The path is kept in its normal form (NormalizeRelativeContentPath: '\' becomes '/',
  // empty and "." elements go). A path that is empty, absolute, holds a ".." element or a
  // NUL, or names the chunk directory itself, is refused (logged, false, nothing changes).
  bool AddFile(const CBWString& strPath);
  // Appends an entry with its hash and size; the chunk's hash and size stay. Paths as above.
  bool AddFile(const CBWString& strPath, const CBWString& strHash, uint64_t uSize);
  // Removes the first entry whose path equals the argument in its normal form and unsets the
  // chunk's hash and size; false when there is none.
  bool RemoveFile(const CBWString& strPath);

  // Brings file hashes and sizes and the chunk hash up to date, unless the chunk already
  // has a hash and a non-zero size.
  bool UpdateHashesAndSizes(const GoOn& fnGoOn = {});
  static bool ComputeHashesAndSizes(const CBWString& strDir, FileVec& vecFiles, const GoOn& fnGoOn = {});
  // The same for the chunk's files below the chunk directory held as rFolder: each is opened
  // below it through no link (platform::ReadOnlyFile::OpenBelow) and hashed through its
  // descriptor. A file that cannot be opened so (a link on its way, not a regular file,
  // gone) fails it, named in the log; so does fnGoOn's false.
  bool UpdateHashesAndSizesBelow(const platform::HeldFolder& rFolder, const GoOn& fnGoOn = {});
  static bool ComputeHashesAndSizesBelow(const platform::HeldFolder& rFolder, FileVec& vecFiles,
                                         const GoOn& fnGoOn = {});
  // SHA-256(p1 .. pn h1 .. hn) over the entries sorted by path; sorts the list in place.
  static bool ComputeHash(const CBWString& strDir, FileVec& vecFiles, CBWString& strHashOut, const GoOn& fnGoOn = {});
  // The same hash from the hashes the entries already hold; reads no file.
  static bool ComputeHashOfEntries(FileVec& vecFiles, CBWString& strHashOut);
  // Compares the recorded file hashes with the disk; differences go to the output. When
  // pStrHashOut is given it receives the chunk hash computed from disk.
  bool ValidateHashes(CValidationOutput& rOutput, CBWString* pStrHashOut) const;

  // Each setter changes its field only while it is unset.
  bool SetHash(const CBWString& strHash);
  bool SetSize(uint64_t uSize);
  bool SetArchiveSize(int64_t nArchiveSize);
  void SetChunkDir(const CBWString& strChunkDir) { m_strChunkDir = strChunkDir; }
  void AddDownloadAddress(const CBWString& strAddress) { m_vecDownloadAddresses.push_back(strAddress); }

  bool DeleteArchive();
  // Removes the chunk's files and then the directories they leave empty, never the
  // chunk directory itself nor anything outside it.
  bool Uninstall();

  const CBWString& GetChunkDir() const { return m_strChunkDir; }
  const CBWString& GetHash() const { return m_strHash; }
  uint64_t GetSize() const { return m_uChunkSize; }
  const FileVec& GetFiles() const { return m_vecFiles; }
  const CBWString& GetArchivePath() const { return m_strArchivePath; }
  int64_t GetArchiveSize() const { return m_nArchiveSize; }
  const CBWString::StringList& GetDownloadAddresses() const { return m_vecDownloadAddresses; }

  // Lists every file under the directory as paths relative to it (prefixed with
  // strRelPrefix). False, without a report, when the directory is missing.
  static bool Helper_GenerateFilesInDir(const CBWString& strDir, const CBWString& strRelPrefix, PathVec& vecOut);

 private:
  CBWString m_strChunkDir;
  CBWString m_strHash;
  uint64_t m_uChunkSize = 0;
  FileVec m_vecFiles;
  CBWString m_strArchivePath;
  int64_t m_nArchiveSize = 0;  // 64-bit: archives of 2 GiB and more exist
  CBWString::StringList m_vecDownloadAddresses;
};
