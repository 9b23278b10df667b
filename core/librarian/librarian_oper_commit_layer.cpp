#include "core/librarian/librarian_oper_commit_layer.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/layer.h"
#include "platform/disk_flush.h"
#include "platform/file_replace.h"

CLibrarianOperCommitLayer::CLibrarianOperCommitLayer(const ChunkVec& vecChunks, const CBWString& rStrStagingDir,
                                                     const CBWString& rStrLayerDir, const CBWString& rStrArchivesDir)
    : m_vecChunks(vecChunks),
      m_strStagingDir(rStrStagingDir),
      m_strLayerDir(rStrLayerDir),
      m_strArchivesDir(rStrArchivesDir) {}

bool CLibrarianOperCommitLayer::FlushStagingFolder(int& nError) const {
  // Every file written or linked into the folder, and its folders, reach the disk before
  // the folder takes the layer's name. A layer of many files is flushed with its whole file
  // system at once, where a flush per file would wait for the disk once per file; a layer
  // of a few files file by file, where a flush of the file system would also wait for
  // everything else written to it.
  // (Counted before any path is made: making the paths of a large layer takes longer than
  // the flush of what is left to write.)
  const std::filesystem::path staging(std::string(m_strStagingDir.GetUTF8()));
  size_t nFiles = 1;
  for (const CChunkPtr& spChunk : m_vecChunks) nFiles += spChunk->GetFiles().size();
  if (nFiles > kFilesFlushedOneByOne) return platform::FlushFileSystemOf(staging.string(), nError);
  std::vector<std::filesystem::path> vecFiles = {staging / std::string(CLayer::STR_CHUNKS_FILE.GetUTF8())};
  for (const CChunkPtr& spChunk : m_vecChunks)
    for (const CChunk::File& rFile : spChunk->GetFiles()) vecFiles.push_back(staging / rFile.m_strPath.GetUTF8());
  std::set<std::filesystem::path> setFolders = {staging};
  for (const std::filesystem::path& file : vecFiles) {
    if (!platform::FlushFile(file.string(), nError)) return false;
    for (std::filesystem::path folder = file.parent_path(); folder != staging; folder = folder.parent_path())
      setFolders.insert(folder);
  }
  for (const std::filesystem::path& folder : setFolders)
    if (!platform::FlushFolder(folder.string(), nError)) return false;
  return true;
}

bool CLibrarianOperCommitLayer::Perform() {
  fs_set_last_error(std::string());
  if (!CLayer::WriteChunksFile(m_strStagingDir, m_vecChunks)) {
    m_strWriteError =
        *fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("the chunk list was not written");
    BW_LOG_ERROR(VELMORA, "Unable to write the chunk list in %s (%s)", m_strStagingDir.c_str(),
                 m_strWriteError.c_str());
    return false;
  }
  int nError = 0;
  if (!FlushStagingFolder(nError)) {
    m_strWriteError = CBWString("the new folder could not be flushed to disk: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Unable to flush %s (%s)", m_strStagingDir.c_str(), m_strWriteError.c_str());
    return false;
  }
  if (!platform::PutFolderInPlace(std::string(m_strStagingDir.GetUTF8()), std::string(m_strLayerDir.GetUTF8()),
                                  nError)) {
    m_strWriteError = CBWString(std::strerror(nError));
    BW_LOG_ERROR(VELMORA, "Unable to put %s in place of %s (%s)", m_strStagingDir.c_str(), m_strLayerDir.c_str(),
                 m_strWriteError.c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Layer folder %s in place", m_strLayerDir.c_str());
  // A folder swapped out: the content the new folder replaced.
  if (fs_exists(m_strStagingDir) && fs_remove_all(m_strStagingDir) == 0)
    BW_LOG_WARN(VELMORA, "Could not remove the replaced layer content %s (%s)", m_strStagingDir.c_str(),
                fs_last_error());
  if (!m_strArchivesDir.empty() && fs_exists(m_strArchivesDir) && fs_remove_all(m_strArchivesDir) == 0)
    BW_LOG_WARN(VELMORA, "Could not remove the archives %s (%s)", m_strArchivesDir.c_str(), fs_last_error());
  MarkFinished();
  return true;
}
