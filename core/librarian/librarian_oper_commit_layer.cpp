#include "core/librarian/librarian_oper_commit_layer.h"

#include <cstring>
#include <string>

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

bool CLibrarianOperCommitLayer::Perform() {
  fs_set_last_error(std::string());
  if (!CLayer::WriteChunksFile(m_strStagingDir, m_vecChunks)) {
    m_strWriteError =
        *fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("the chunk list was not written");
    BW_LOG_ERROR(VELMORA, "Unable to write the chunk list in %s (%s)", m_strStagingDir.c_str(),
                 m_strWriteError.c_str());
    return false;
  }
  // Every file written or linked into the folder, and the folder itself, reach the disk
  // before the folder takes the layer's name: one flush of the file system, since one per
  // file would wait for the disk as many times as the layer has files.
  int nError = 0;
  if (!platform::FlushFileSystemOf(std::string(m_strStagingDir.GetUTF8()), nError)) {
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
