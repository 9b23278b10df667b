#include "core/librarian/librarian_oper_extract_chunk.h"

#include <algorithm>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

CLibrarianOperExtractChunk::CLibrarianOperExtractChunk(CChangeProgress* pProgress, const CBWString& rStrArchivePath,
                                                       const CBWString& rStrLayerDir, const CChunkPtr& spExpectedChunk,
                                                       bool bVerbose)
    : m_pProgress(pProgress),
      m_strArchivePath(rStrArchivePath),
      m_strLayerDir(rStrLayerDir),
      m_strChunkHash(spExpectedChunk ? spExpectedChunk->GetHash() : CBWString()),
      m_uExpectedSize(spExpectedChunk ? spExpectedChunk->GetSize() : 0),
      m_vecExpectedFiles(spExpectedChunk ? spExpectedChunk->GetFiles() : CChunk::FileVec()),
      m_bVerbose(bVerbose) {}

bool CLibrarianOperExtractChunk::Perform() {
  CChunkPtr spChunk =
      CChunk::ExtractArchive(m_strArchivePath, m_strLayerDir, m_strChunkHash, m_uExpectedSize, m_pProgress, m_bVerbose);
  if (BW_CREATE_FAILED(spChunk) || !VerifyExtractedChunk(spChunk)) {
    DeleteArchive();
    return false;
  }
  m_spExtractedChunk = spChunk;
  MarkFinished();
  return true;
}

bool CLibrarianOperExtractChunk::VerifyExtractedChunk(const CChunkPtr& spChunk) const {
  CChunk::FileVec vecOnDisk;
  for (const CChunk::File& file : spChunk->GetFiles()) {
    CChunk::File work;
    work.m_strPath = file.m_strPath;
    vecOnDisk.push_back(work);
  }
  CBWString strHashOnDisk;
  if (BW_CALL_FAILED(CChunk::ComputeHash(m_strLayerDir, vecOnDisk, strHashOnDisk))) return false;

  CChunk::FileVec vecExpected = m_vecExpectedFiles;
  std::sort(vecExpected.begin(), vecExpected.end(), CChunk::FilePathCompare());
  bool bOk = vecExpected.size() == vecOnDisk.size();
  if (!bOk)
    BW_LOG_ERROR(VELMORA, "Archive for chunk %s holds %zu files, not %zu", m_strChunkHash.c_str(), vecOnDisk.size(),
                 vecExpected.size());
  for (size_t i = 0; bOk && i < vecOnDisk.size(); ++i) {
    const CChunk::File& rDisk = vecOnDisk[i];
    const CChunk::File& rWanted = vecExpected[i];
    if (rDisk.m_bInvalid || rDisk.m_strPath != rWanted.m_strPath || rDisk.m_uSize != rWanted.m_uSize ||
        rDisk.m_strHash != rWanted.m_strHash) {
      BW_LOG_ERROR(VELMORA, "Extracted file '%s' of chunk %s does not match its listing", rDisk.m_strPath.c_str(),
                   m_strChunkHash.c_str());
      bOk = false;
    }
  }
  if (bOk && strHashOnDisk != m_strChunkHash) {
    BW_LOG_ERROR(VELMORA, "Extracted chunk hashes to %s, not %s", strHashOnDisk.c_str(), m_strChunkHash.c_str());
    bOk = false;
  }
  return bOk;
}

void CLibrarianOperExtractChunk::DeleteArchive() const {
  const CBWString& pathChunkArchive = m_strArchivePath;
  if (fs_exists(pathChunkArchive) && BW_CALL_FAILED(fs_remove(pathChunkArchive)))
    BW_LOG_WARN(VELMORA, "Failed to delete chunk archive file after failed extracting: %s", m_strArchivePath.c_str());
}
