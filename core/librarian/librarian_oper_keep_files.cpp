#include "core/librarian/librarian_oper_keep_files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/kept_file.h"
#include "platform/file_below_folder.h"
#include "platform/folder_writer.h"

CLibrarianOperKeepFiles::CLibrarianOperKeepFiles(const CBWString& rStrSourceDir,
                                                 std::shared_ptr<platform::WrittenTree> spStaging,
                                                 CChunk::FileVec vecFiles, CFileHashMemoPtr spMemo)
    : m_strSourceDir(rStrSourceDir),
      m_spStaging(std::move(spStaging)),
      m_vecFiles(std::move(vecFiles)),
      m_spMemo(std::move(spMemo)) {}

bool CLibrarianOperKeepFiles::Perform() {
  if (BW_IS_NULL(m_spStaging)) return false;
  platform::HeldFolder source;
  int nError = 0;
  if (!source.Open(std::string(m_strSourceDir.GetUTF8()), nError)) {
    BW_LOG_WARN(VELMORA, "Keeping no file of %s: %s", m_strSourceDir.c_str(),
                nError == ELOOP ? "the folder is a link" : std::strerror(nError));
    m_bChanged = !m_vecFiles.empty();
    MarkFinished();
    return true;
  }
  LookedFolder looked;
  looked.pMemo = m_spMemo.get();
  if (m_spMemo && BW_CALL_FAILED(fs_to_path(m_strSourceDir, looked.path))) return false;
  // The files of a chunk mostly share their folders: the writer keeps them held.
  platform::FolderWriter objStaging(*m_spStaging);
  // A quit does not wait for the rest of the files, nor for the rest of a large one: its
  // queue is ending.
  const CChunk::GoOn fnGoOn = CVelmoraOperationQueue::PerformingQueueGoesOn;
  for (const CChunk::File& rFile : m_vecFiles) {
    // Paths of a wanted layer were checked when its listing was read.
    const std::string strRel(rFile.m_strPath.data(), rFile.m_strPath.size());
    KeptFileResult eKept = KeptFileResult::STOPPED;
    if (fnGoOn())
      eKept = KeepCheckedFile(source, strRel, rFile.m_uSize, rFile.m_strHash, objStaging, &m_strWriteError, &looked,
                              fnGoOn);
    switch (eKept) {
      case KeptFileResult::KEPT:
        m_objKept.mapHashes.emplace(strRel, rFile.m_strHash);
        break;
      case KeptFileResult::CHANGED:
        m_bChanged = true;
        break;
      case KeptFileResult::FAILED:
        return false;
      case KeptFileResult::STOPPED:
        m_strWriteError = "the service is ending";
        return false;
    }
  }
  m_uFilesAsLooked = looked.uFilesAsLooked;
  m_uBytesRead = looked.uBytesRead;
  MarkFinished();
  return true;
}
