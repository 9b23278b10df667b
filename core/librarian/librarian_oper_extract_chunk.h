// CLibrarianOperExtractChunk: a disk operation that unpacks one downloaded chunk archive
// into its layer's staging folder and checks what it wrote against the wanted chunk: the
// same file paths, each file's size and SHA-256 taken from the bytes as they were written,
// and the chunk hash computed again from those. Files the installed folder already holds
// as wanted are linked in instead of written. A chunk whose archive fails any check is not
// handed on, and its archive, when it is a download of the plan's own, is deleted so that the
// next try fetches it again; a failure to write on this machine (a full disk) keeps the
// archive, which is sound, and tells why. An archive of the user's (a local install's folder)
// is only read, never deleted. The chunk's bytes count as installed once it has checked out,
// never for a try that failed.
//
// Created on the main thread by a chunk install, performed once on the plan's disk queue,
// released by its creator; the result is read only once the status says finished.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"

class CChangeProgress;
namespace platform {
class HeldFolder;
class ReadOnlyFile;
class WrittenTree;
}  // namespace platform

class CLibrarianOperExtractChunk : public CVelmoraOperation {
 public:
  // spExpectedChunk is the wanted chunk (its hash, size and file list are the reference);
  // rKept names the files to link in from the installed folder (may be empty); spTree, when
  // given, is rStrLayerDir as its maker holds it (CChunkArchiveReader::Extract).
  CLibrarianOperExtractChunk(CChangeProgress* pProgress, const CBWString& rStrArchivePath,
                             const CBWString& rStrLayerDir, const CChunkPtr& spExpectedChunk, bool bVerbose,
                             const CChunk::KeptFiles& rKept = CChunk::KeptFiles(),
                             std::shared_ptr<platform::WrittenTree> spTree = nullptr);

  bool Perform() override;
  // The archive is a download of the plan's own, named by the chunk's hash in spArchives (the
  // layer's archives folder, which the plan holds; rStrArchivePath then names it in the log
  // only): it is opened through that folder, following no link, and read through its
  // descriptor. Once the chunk has checked out it is removed through the folder at once, so
  // that its bytes need never reach the disk (their pages go unwritten) nor take room there
  // while the rest of the layer comes; one that fails its check goes too. Without this call the
  // archive is read by its path and never removed. Called before it is queued.
  void ReadDownloadIn(std::shared_ptr<const platform::HeldFolder> spArchives) { m_spArchives = std::move(spArchives); }
  const CChunkPtr& GetExtractedChunk() const { return m_spExtractedChunk; }
  // Set when the extraction failed on this machine's side: the system's reason. Empty when
  // the archive was at fault.
  const CBWString& GetWriteError() const { return m_strWriteError; }

 protected:
  ~CLibrarianOperExtractChunk() override = default;

 private:
  bool VerifyExtractedChunk(const CChunkPtr& spChunk) const;
  // Unpacks the download opened through its folder; null with m_strWriteError when it cannot
  // be opened.
  CChunkPtr ExtractDownload(platform::ReadOnlyFile& rArchive, CChangeProgress& rWritten);
  // Removes the download while its name still holds the file opened as rArchive.
  void RemoveDownload(const platform::ReadOnlyFile& rArchive) const;

  CChangeProgress* const m_pProgress;
  const CBWString m_strArchivePath;
  const CBWString m_strLayerDir;
  const CBWString m_strChunkHash;
  const uint64_t m_uExpectedSize;
  // Shared, not copied: a chunk read from its list is never changed, and each chunk's
  // operation lives until its layer is in place (a copy held every file entry twice).
  const CChunkPtr m_spExpectedChunk;
  const bool m_bVerbose;
  const CChunk::KeptFiles m_objKept;
  const std::shared_ptr<platform::WrittenTree> m_spTree;
  std::shared_ptr<const platform::HeldFolder> m_spArchives;
  CChunkPtr m_spExtractedChunk;
  CBWString m_strWriteError;
};
