// CLibrarianOperKeepFiles: a disk operation that keeps files of one chunk from the installed
// folder of a layer in its staging folder, each only once its bytes are checked against the
// wanted chunk's listing (KeepCheckedFile): a file that passes is linked in, so it keeps its
// inode, time and bytes on disk; one that does not (damaged, missing, a link, not a regular
// file) is left out and named, so that its chunk is fetched and written instead. A source
// folder that is itself a link keeps nothing. A file the plan's last look at the disk hashed
// and that is unwritten since is taken with the look's hash, not read again.
//
// Created on the main thread by a chunk install, performed once on a disk lane after the
// staging folder is made, released by its creator; the results are read once the status says
// finished, GetWriteError once it says failed.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/chunk.h"
#include "core/model/file_hash_memo.h"

namespace platform {
class WrittenTree;
}  // namespace platform

class CLibrarianOperKeepFiles : public CVelmoraOperation {
 public:
  // spStaging: the staging folder as its maker holds it; vecFiles: the wanted listings of
  // the files to keep, paths relative to both folders; spMemo: what the plan's looks at the
  // disk found (null: every file is read to check it).
  CLibrarianOperKeepFiles(const CBWString& rStrSourceDir, std::shared_ptr<platform::WrittenTree> spStaging,
                          CChunk::FileVec vecFiles, CFileHashMemoPtr spMemo);
  bool Perform() override;

  // The files now in the staging folder, with their hashes.
  const CChunk::KeptFiles& GetKeptFiles() const { return m_objKept; }
  // True when a file was not the wanted one and so was not kept.
  bool HasChangedFiles() const { return m_bChanged; }
  // Why a checked file could not be put in the staging folder, in the system's words.
  const CBWString& GetWriteError() const { return m_strWriteError; }
  // The files taken with the hash a look found, and the bytes read to check the others.
  uint64_t GetFilesAsLooked() const { return m_uFilesAsLooked; }
  uint64_t GetBytesRead() const { return m_uBytesRead; }

 protected:
  ~CLibrarianOperKeepFiles() override = default;

 private:
  const CBWString m_strSourceDir;
  const std::shared_ptr<platform::WrittenTree> m_spStaging;
  const CChunk::FileVec m_vecFiles;
  const CFileHashMemoPtr m_spMemo;
  CChunk::KeptFiles m_objKept;
  bool m_bChanged = false;
  CBWString m_strWriteError;
  uint64_t m_uFilesAsLooked = 0;
  uint64_t m_uBytesRead = 0;
};
