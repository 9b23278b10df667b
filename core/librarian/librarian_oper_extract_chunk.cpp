/*
 * Unpacks one chunk archive into a layer folder and accepts the result only when it matches the
 * expected chunk. Perform opens the archive through the folder given to ReadDownloadIn, or reads
 * it by path when none was given, then passes the extracted chunk to VerifyExtractedChunk. After a
 * failure m_strWriteError decides what becomes of a download: when extraction gave no chunk and
 * the reason is set, the archive stays; otherwise RemoveDownload is called on it.
 */
#include "core/librarian/librarian_oper_extract_chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/change_progress.h"
#include "platform/file_below_folder.h"
#include "platform/held_folder.h"
#include "platform/regular_file_open.h"

// A null expected chunk stands for an empty hash, size 0 and no files, so verification then
// rejects an archive that yields any entry.
CLibrarianOperExtractChunk::CLibrarianOperExtractChunk(CChangeProgress* pProgress, const CBWString& rStrArchivePath,
                                                       const CBWString& rStrLayerDir, const CChunkPtr& spExpectedChunk,
                                                       bool bVerbose, const CChunk::KeptFiles& rKept,
                                                       std::shared_ptr<platform::WrittenTree> spTree)
    : m_pProgress(pProgress),
      m_strArchivePath(rStrArchivePath),
      m_strLayerDir(rStrLayerDir),
      m_strChunkHash(spExpectedChunk ? spExpectedChunk->GetHash() : CBWString()),
      m_uExpectedSize(spExpectedChunk ? spExpectedChunk->GetSize() : 0),
      m_spExpectedChunk(spExpectedChunk),
      m_bVerbose(bVerbose),
      m_objKept(rKept),
      m_spTree(std::move(spTree)) {}

bool CLibrarianOperExtractChunk::Perform() {
  // Counted into the plan's progress only once the chunk checks out: the bytes of a chunk
  // that fails are written again by its next try, and would be counted twice.
  CChangeProgress objWritten;
  // Lives until Perform returns, because RemoveDownload compares the opened file with the one
  // under the name, and an inode number is not reused while its file is open.
  platform::ReadOnlyFile objArchive;
  // A quit ends the unpacking inside a large file: its queue is ending.
  CChunkPtr spChunk = m_spArchives
                          ? ExtractDownload(objArchive, objWritten)
                          : CChunk::ExtractArchive(m_strArchivePath, m_strLayerDir, m_strChunkHash, m_uExpectedSize,
                                                   &objWritten, m_bVerbose, &m_objKept, &m_strWriteError,
                                                   m_spTree.get(), CVelmoraOperationQueue::PerformingQueueGoesOn);
  // Has to come before the next check, which a null chunk fails too and which would remove the
  // archive.
  if (!spChunk && !m_strWriteError.empty()) return false;
  if (BW_CREATE_FAILED(spChunk) || !VerifyExtractedChunk(spChunk)) {
    RemoveDownload(objArchive);
    return false;
  }
  if (m_pProgress != nullptr) m_pProgress->m_uBytesInstalled += objWritten.m_uBytesInstalled.load();
  RemoveDownload(objArchive);
  // Set before MarkFinished, because the result is read once the status says finished.
  m_spExtractedChunk = spChunk;
  MarkFinished();
  return true;
}

CChunkPtr CLibrarianOperExtractChunk::ExtractDownload(platform::ReadOnlyFile& rArchive, CChangeProgress& rWritten) {
  int nError = 0;
  if (!rArchive.OpenBelow(*m_spArchives, std::string(m_strChunkHash.GetUTF8()), nError)) {
    // Only this machine can have changed what the download left: the warehouse is not asked
    // again for what it sent whole.
    m_strWriteError = CBWString("the downloaded archive cannot be opened: ") + platform::WhyNotOpened(nError);
    BW_LOG_ERROR(VELMORA, "Unable to open the chunk archive %s. (%s)", m_strArchivePath.c_str(),
                 platform::WhyNotOpened(nError));
    return nullptr;
  }
  return CChunk::ExtractArchive(rArchive, m_strArchivePath, m_strLayerDir, m_strChunkHash, m_uExpectedSize, &rWritten,
                                m_bVerbose, &m_objKept, &m_strWriteError, m_spTree.get(),
                                CVelmoraOperationQueue::PerformingQueueGoesOn);
}

bool CLibrarianOperExtractChunk::VerifyExtractedChunk(const CChunkPtr& spChunk) const {
  // The entries hold the size and SHA-256 of the bytes written while extracting: checking
  // them needs no second read of every file.
  CChunk::FileVec vecWritten = spChunk->GetFiles();
  CBWString strHashWritten;
  if (BW_CALL_FAILED(CChunk::ComputeHashOfEntries(vecWritten, strHashWritten))) return false;

  CChunk::FileVec vecExpected = m_spExpectedChunk ? m_spExpectedChunk->GetFiles() : CChunk::FileVec();
  // Sorted so that entry i of both lists can be compared; vecWritten has to be in the same path
  // order by now.
  std::sort(vecExpected.begin(), vecExpected.end(), CChunk::FilePathCompare());
  // Equal counts keep vecExpected[i] in range below: once bOk is false, neither loop runs its
  // body.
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
    // Two neighbouring entries for one path with sizes 5 and 7 fail here; two with the same size
    // and hash pass, since either write leaves the same bytes.
    if (rThis.m_strPath != rPrev.m_strPath || (rThis.m_strHash == rPrev.m_strHash && rThis.m_uSize == rPrev.m_uSize))
      continue;
    BW_LOG_ERROR(VELMORA, "Archive for chunk %s writes '%s' more than once with other content", m_strChunkHash.c_str(),
                 rThis.m_strPath.c_str());
    bOk = false;
  }
  // Entries that match the listing do not yet show that the listing itself belongs to this chunk
  // hash.
  if (bOk && strHashWritten != m_strChunkHash) {
    BW_LOG_ERROR(VELMORA, "Extracted chunk hashes to %s, not %s", strHashWritten.c_str(), m_strChunkHash.c_str());
    bOk = false;
  }
  return bOk;
}

void CLibrarianOperExtractChunk::RemoveDownload(const platform::ReadOnlyFile& rArchive) const {
  // Without an archives folder the archive is not the plan's to delete, and a negative descriptor
  // leaves no opened file to compare the name with.
  if (!m_spArchives || rArchive.Descriptor() < 0) return;
  const std::string strName(m_strChunkHash.GetUTF8());
  platform::FileIdentity objOpened;
  platform::FolderEntry objEntry;
  int nError = 0;
  // Inode numbers repeat between file systems, so the device must match too. If inode 12 was
  // opened and the name now leads to inode 15, the file there is left alone.
  const bool bSame = rArchive.ReadIdentity(objOpened) && m_spArchives->ReadEntry(strName, objEntry, nError) &&
                     objEntry.eKind == platform::FolderEntry::Kind::kRegularFile &&
                     objEntry.objIdentity.uDevice == objOpened.uDevice &&
                     objEntry.objIdentity.uInode == objOpened.uInode;
  // A failed removal is only logged and does not change what Perform returns.
  if (!bSame || !m_spArchives->RemoveFile(strName, nError))
    BW_LOG_WARN(VELMORA, "Failed to delete the chunk archive %s (%s)", m_strArchivePath.c_str(),
                bSame ? std::strerror(nError) : "its name no longer holds the archive read");
}
