#include "core/librarian/librarian_oper_extract_chunk.h"

#include <algorithm>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/change_progress.h"

CLibrarianOperExtractChunk::CLibrarianOperExtractChunk(CChangeProgress* pProgress, const CBWString& rStrArchivePath,
                                                       const CBWString& rStrLayerDir, const CChunkPtr& spExpectedChunk,
                                                       bool bVerbose, const CChunk::KeptFiles& rKept,
                                                       std::shared_ptr<platform::WrittenTree> spTree)
    : m_pProgress(pProgress),
      m_strArchivePath(rStrArchivePath),
      m_strLayerDir(rStrLayerDir),
      m_strChunkHash(spExpectedChunk ? spExpectedChunk->GetHash() : CBWString()),
      m_uExpectedSize(spExpectedChunk ? spExpectedChunk->GetSize() : 0),
      m_vecExpectedFiles(spExpectedChunk ? spExpectedChunk->GetFiles() : CChunk::FileVec()),
      m_bVerbose(bVerbose),
      m_objKept(rKept),
      m_spTree(std::move(spTree)) {}

bool CLibrarianOperExtractChunk::Perform() {
  // Counted into the plan's progress only once the chunk checks out: the bytes of a chunk
  // that fails are written again by its next try, and would be counted twice.
  CChangeProgress objWritten;
  CChunkPtr spChunk = CChunk::ExtractArchive(m_strArchivePath, m_strLayerDir, m_strChunkHash, m_uExpectedSize,
                                             &objWritten, m_bVerbose, &m_objKept, &m_strWriteError, m_spTree.get());
  if (!spChunk && !m_strWriteError.empty()) return false;
  if (BW_CREATE_FAILED(spChunk) || !VerifyExtractedChunk(spChunk)) {
    DeleteArchive();
    return false;
  }
  if (m_pProgress != nullptr) m_pProgress->m_uBytesInstalled += objWritten.m_uBytesInstalled.load();
  if (m_bDeleteArchiveOnceUnpacked) DeleteArchive();
  m_spExtractedChunk = spChunk;
  MarkFinished();
  return true;
}

bool CLibrarianOperExtractChunk::VerifyExtractedChunk(const CChunkPtr& spChunk) const {
  // The entries hold the size and SHA-256 of the bytes written while extracting: checking
  // them needs no second read of every file.
  CChunk::FileVec vecWritten = spChunk->GetFiles();
  CBWString strHashWritten;
  if (BW_CALL_FAILED(CChunk::ComputeHashOfEntries(vecWritten, strHashWritten))) return false;

  CChunk::FileVec vecExpected = m_vecExpectedFiles;
  std::sort(vecExpected.begin(), vecExpected.end(), CChunk::FilePathCompare());
  bool bOk = vecExpected.size() == vecWritten.size();
  if (!bOk)
    BW_LOG_ERROR(VELMORA, "Archive for chunk %s holds %zu files, not %zu", m_strChunkHash.c_str(), vecWritten.size(),
                 vecExpected.size());
  for (size_t i = 0; bOk && i < vecWritten.size(); ++i) {
    const CChunk::File& rWritten = vecWritten[i];
    const CChunk::File& rWanted = vecExpected[i];
    if (rWritten.m_bInvalid || rWritten.m_strPath != rWanted.m_strPath || rWritten.m_uSize != rWanted.m_uSize ||
        rWritten.m_strHash != rWanted.m_strHash) {
      BW_LOG_ERROR(VELMORA, "Extracted file '%s' of chunk %s does not match its listing", rWritten.m_strPath.c_str(),
                   m_strChunkHash.c_str());
      bOk = false;
    }
  }
  // A path written twice holds only its last bytes on disk: an earlier entry with other
  // bytes would vouch for content that is gone.
  for (size_t i = 1; bOk && i < vecWritten.size(); ++i) {
    const CChunk::File& rPrev = vecWritten[i - 1];
    const CChunk::File& rThis = vecWritten[i];
    if (rThis.m_strPath != rPrev.m_strPath || (rThis.m_strHash == rPrev.m_strHash && rThis.m_uSize == rPrev.m_uSize))
      continue;
    BW_LOG_ERROR(VELMORA, "Archive for chunk %s writes '%s' more than once with other content", m_strChunkHash.c_str(),
                 rThis.m_strPath.c_str());
    bOk = false;
  }
  if (bOk && strHashWritten != m_strChunkHash) {
    BW_LOG_ERROR(VELMORA, "Extracted chunk hashes to %s, not %s", strHashWritten.c_str(), m_strChunkHash.c_str());
    bOk = false;
  }
  return bOk;
}

void CLibrarianOperExtractChunk::DeleteArchive() const {
  const CBWString& pathChunkArchive = m_strArchivePath;
  if (fs_exists(pathChunkArchive) && BW_CALL_FAILED(fs_remove(pathChunkArchive)))
    BW_LOG_WARN(VELMORA, "Failed to delete the chunk archive %s", m_strArchivePath.c_str());
}
