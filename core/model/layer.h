// CLayer: one directory of installed content made of chunks, identified by a hash over
// its chunks' hashes, in a folder named after that hash unless its directory is explicit.
//
// Used by one thread at a time; callers serialise access. Held by CLayerPtr: a product
// keeps one layer object per hash and every named layer that uses it shares it. The layer
// holds its chunks; chunks hold no link back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"

class CLayer;
class CValidationOutput;
namespace platform {
class HeldFolder;
class WrittenTree;
}  // namespace platform

using CLayerPtr = std::shared_ptr<CLayer>;
// Layer hash to layer, as the layers document hands them over.
using SortedLayerMap = std::map<CBWString, CLayerPtr>;

class CLayer {
 public:
  using VecHashes = std::vector<CBWString>;
  using ChunkMap = std::map<CBWString, CChunkPtr>;

  // "chunks.xml": the layer folder's chunk list, as CChunk names it.
  static inline const CBWString& STR_CHUNKS_FILE = CChunk::STR_CHUNKS_FILENAME;

  CLayer(const CBWString& strLayerDir, const CBWString& strHash, uint64_t uSize, bool bExplicitDir);
  CLayer(const CLayer&) = delete;
  CLayer& operator=(const CLayer&) = delete;

  static CLayerPtr Create();
  static CLayerPtr CreateFromDirOnly(const CBWString& strLayerDir, bool bExplicitDir);
  // The integer argument is not used.
  static CLayerPtr CreateFromExplicitDir(const CBWString& strLayerDir, const CBWString& strHash, int nUnused);
  // Directory = base directory / GetDirName(hash). The hash must be 64 lowercase hex
  // characters, since it names a folder.
  static CLayerPtr CreateFromHash(const CBWString& strBaseDir, const CBWString& strHash, uint64_t uSize);
  // A layer of one chunk made of every file under the directory, hashed and saved; null
  // also when fnGoOn stops the hashing.
  static CLayerPtr CreateFromSingleChunkDir(const CBWString& strLayerDir, bool bExplicitDir,
                                            const CChunk::GoOn& fnGoOn = {});
  // The same for the folder held as rFolder, reached only through it: its files are listed
  // from it (each folder opened from the one before, no link followed; a link, or anything
  // but regular files and folders, refuses the layer, named in the log), each is hashed
  // through a descriptor opened below it through no link, and its "chunks.xml" is replaced
  // in it (WriteChunksFile). strLayerDir is only the folder the layer records; nothing is
  // renamed (the caller puts the folder in place). fnGoOn is asked before each file is
  // hashed: false stops it there. Null on any failure.
  static CLayerPtr CreateFromSingleChunkFolder(const platform::HeldFolder& rFolder, const CBWString& strLayerDir,
                                               bool bExplicitDir, const CChunk::GoOn& fnGoOn = {});
  // The same for the root of a tree being written, which remembers the chunk list as one of
  // the files written into it (platform::WrittenTree::NoteFile).
  static CLayerPtr CreateFromSingleChunkFolder(platform::WrittenTree& rTree, const CBWString& strLayerDir,
                                               bool bExplicitDir, const CChunk::GoOn& fnGoOn = {});
  // A new layer with this one's folder, hash, size and chunk list (the same chunk objects,
  // which nothing changes once they are read): what another thread may read while the
  // owner of this layer goes on changing it.
  CLayerPtr Snapshot() const;

  // The layer folder's name of the hash (CContentFolderNames::LayerName); false and empty
  // for a hash that cannot name a folder.
  static bool GetDirName(const CBWString& strHash, CBWString& strDirNameOut);

  bool SetLayerDir(const CBWString& strLayerDir);
  bool AddChunk(const CChunkPtr& spChunk);
  CChunkPtr AddChunkArchive(const CBWString& strArchiveFile);
  CChunkPtr GetChunk(const CBWString& strChunkHash) const;
  bool RemoveAllChunks();
  bool RemoveChunk(const CChunkPtr& spChunk);
  bool RemoveChunk(const CBWString& strChunkHash);
  bool UninstallChunk(const CChunkPtr& spChunk);
  bool UninstallChunk(const CBWString& strChunkHash);

  bool UpdateHashesAndSizes();
  // SHA-256 of the hash texts sorted ascending; sorts the vector in place.
  static bool ComputeHash(VecHashes& vecHashes, CBWString& strHashOut);
  bool ValidateHashes(CValidationOutput& rOutput);

  bool LoadLayerDir(bool bIgnoreErrors = false);
  bool SaveLayerDir();
  bool UpdateHashAndSaveLayerDir();
  // Writes the chunk list as the folder's "chunks.xml", replacing the one there in one
  // step; a failed write leaves the old document (or none) and no temporary file.
  static bool WriteChunksFile(const CBWString& strLayerDir, const ChunkVec& vecChunks);
  // The same in the layer folder held as rLayerFolder: the temporary file (named by
  // CChunk::kChunksTempPattern) is created in it through no link, written through its
  // descriptor, flushed and renamed over "chunks.xml" in the same folder, which is then
  // flushed; whatever its path names meanwhile, nothing is written elsewhere. A failure's
  // cause is logged and left in fs_last_error.
  // strFolderForLog names the folder in the log.
  static bool WriteChunksFile(const platform::HeldFolder& rLayerFolder, const ChunkVec& vecChunks,
                              const CBWString& strFolderForLog = CBWString());
  // The same in the root of a tree being written, which remembers the list as one of the
  // files written into it.
  static bool WriteChunksFile(platform::WrittenTree& rTree, const ChunkVec& vecChunks,
                              const CBWString& strFolderForLog);
  // Takes the chunk list of another layer (the same chunk objects), instead of reading
  // the folder's "chunks.xml" that was just written from it.
  bool SetChunks(const ChunkVec& vecChunks);

  const CBWString& GetLayerDir() const { return m_strLayerDir; }
  const CBWString& GetHash() const { return m_strHash; }
  void SetHash(const CBWString& strHash) { m_strHash = strHash; }
  uint64_t GetSize() const { return m_uSize; }
  bool IsExplicitDir() const { return m_bExplicitDir; }
  const ChunkVec& GetChunks() const { return m_vecChunks; }
  const ChunkMap& GetChunkMap() const { return m_mapChunks; }

 private:
  bool SaveChunksFile();
  // CreateFromSingleChunkFolder and WriteChunksFile in a held folder, the chunk list noted in
  // pTree (whose root rFolder is) where one is given.
  static CLayerPtr CreateFromFolder(const platform::HeldFolder& rFolder, const CBWString& strLayerDir,
                                    bool bExplicitDir, const CChunk::GoOn& fnGoOn, platform::WrittenTree* pTree);
  static bool WriteChunksFileIn(const platform::HeldFolder& rLayerFolder, const ChunkVec& vecChunks,
                                const CBWString& strFolderForLog, platform::WrittenTree* pTree);

  CBWString m_strLayerDir;
  bool m_bExplicitDir = false;
  CBWString m_strHash;
  uint64_t m_uSize = 0;
  ChunkVec m_vecChunks;
  ChunkMap m_mapChunks;
};

// Lists every file under base / current relative path as paths relative to the base. The
// folders hold regular files and folders only: a link (followed by nothing here), a named
// pipe, a device or a socket is refused (false, the entry named in the log), and so is a
// name the chunk list would not carry as itself (WhyChunkListCannotCarry): listed, it would
// name another file or none.
bool GenerateFileList(const CBWString& strBaseDir, const CBWString& strCurRelative, CChunk::PathVec& vecOut);
// The same for the folder held as rFolder, each folder below it opened from the one before
// through no link; strNameForLog names the folder in the log.
bool GenerateFileList(const platform::HeldFolder& rFolder, const CBWString& strNameForLog, CChunk::PathVec& vecOut);
