// CLibrarianOperExtractChunk: a disk operation that unpacks one downloaded chunk archive
// into its layer's staging folder and checks what it wrote against the wanted chunk: the
// same file paths, each file's size and SHA-256 taken from the bytes as they were written,
// and the chunk hash computed again from those. Files the installed folder already holds
// as wanted are linked in instead of written. A chunk whose archive fails any check is not
// handed on, and its archive is deleted so that the next try fetches it again; a failure to
// write on this machine (a full disk) keeps the archive, which is sound, and tells why. The
// chunk's bytes count as installed once it has checked out, never for a try that failed.
//
// Created on the main thread by a chunk install, performed once on the plan's disk queue,
// released by its creator; the result is read only once the status says finished.
#pragma once

#include <cstdint>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"

class CChangeProgress;
namespace platform {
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
  // The archive is a download of the plan's own: once the chunk has checked out it is
  // deleted at once, so that its bytes need never reach the disk (their pages go unwritten)
  // nor take room there while the rest of the layer comes. Called before it is queued.
  void DeleteArchiveOnceUnpacked() { m_bDeleteArchiveOnceUnpacked = true; }
  const CChunkPtr& GetExtractedChunk() const { return m_spExtractedChunk; }
  // Set when the extraction failed on this machine's side: the system's reason. Empty when
  // the archive was at fault.
  const CBWString& GetWriteError() const { return m_strWriteError; }

 protected:
  ~CLibrarianOperExtractChunk() override = default;

 private:
  bool VerifyExtractedChunk(const CChunkPtr& spChunk) const;
  void DeleteArchive() const;

  CChangeProgress* const m_pProgress;
  const CBWString m_strArchivePath;
  const CBWString m_strLayerDir;
  const CBWString m_strChunkHash;
  const uint64_t m_uExpectedSize;
  const CChunk::FileVec m_vecExpectedFiles;
  const bool m_bVerbose;
  const CChunk::KeptFiles m_objKept;
  const std::shared_ptr<platform::WrittenTree> m_spTree;
  bool m_bDeleteArchiveOnceUnpacked = false;
  CChunkPtr m_spExtractedChunk;
  CBWString m_strWriteError;
};
