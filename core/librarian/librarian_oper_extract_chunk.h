// CLibrarianOperExtractChunk: a disk operation that unpacks one downloaded chunk archive
// into its layer folder and checks what it wrote against the wanted chunk: the same file
// paths, each file's size and SHA-256 taken from the bytes as they were written, and the
// chunk hash computed again from those. A
// chunk that fails any check is not handed on, and its archive is deleted so that the next
// try fetches it again.
//
// Created on the main thread by a chunk install, performed once on the plan's disk queue,
// released by its creator; the result is read only once the status says finished.
#pragma once

#include <cstdint>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"

class CChangeProgress;

class CLibrarianOperExtractChunk : public CVelmoraOperation {
 public:
  // spExpectedChunk is the wanted chunk (its hash, size and file list are the reference).
  CLibrarianOperExtractChunk(CChangeProgress* pProgress, const CBWString& rStrArchivePath,
                             const CBWString& rStrLayerDir, const CChunkPtr& spExpectedChunk, bool bVerbose);

  bool Perform() override;
  const CChunkPtr& GetExtractedChunk() const { return m_spExtractedChunk; }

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
  CChunkPtr m_spExtractedChunk;
};
