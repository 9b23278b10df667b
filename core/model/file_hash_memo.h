// CFileHashMemo: the hashes the looks at the disk took, so that a look hashes again only the
// files written since the one before. For each file, by its path, it keeps the file's
// identity when it was hashed (platform::FileIdentity: size, modification and change time,
// inode, device) and the hash of its bytes; a file whose identity is as it was has not been
// written since, and keeps its hash. Each look keeps what it saw (the files it hashed and
// those whose hashes it kept) and, once it ends, those are its findings: what the next look
// may keep. Findings outlive the memo that made them, so that the next look of the same
// product, by another plan, starts from them (CLibrarianProduct keeps them). A file is
// remembered only when its change time stands for every later write (settled, on a file
// system that keeps change times: see platform/file_identity.h for what the check cannot see).
//
// What the looks found also spares the install a second reading: a file it keeps in a layer's
// new folder, as the last look hashed it and unwritten since, is taken with that hash.
//
// Thread-safe: the plan hands it to the diff operations of a look, which run side by side
// on its disk lanes when the look hashes, and to the operations that keep files. Held by
// shared pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/text/bw_string.h"
#include "platform/file_identity.h"

namespace platform {
class HeldFolder;
}

class CFileHashMemo;
using CFileHashMemoPtr = std::shared_ptr<CFileHashMemo>;

class CFileHashMemo {
 public:
  struct Known {
    platform::FileIdentity objIdentity;
    CBWString strHash;
  };
  using KnownMap = std::unordered_map<std::string, Known>;
  // What one look found, by path; never changed once the look has ended.
  using Findings = std::shared_ptr<const KnownMap>;

  // A memo whose first look may keep what an earlier look found (spFound, when given).
  explicit CFileHashMemo(Findings spFound = nullptr) : m_spLastLook(std::move(spFound)) {}

  // What one look did: the bytes and files it read to hash them, and the files whose hashes
  // it kept from the look before.
  struct LookCounts {
    uint64_t uBytesHashed = 0;
    uint64_t uFilesHashed = 0;
    uint64_t uFilesKept = 0;
  };

  // The SHA-256 of the file's bytes and their count: the one the last look found when the
  // file is as it was then, else read from the file. The file is the one at strRelPath below
  // the folder held as rFolder, read through that folder, one element after the other through
  // no link (model_internal::HashFileBelow), never by its whole path: path is its whole path,
  // which only names it (here, to the kept files, and in the log). rIdentity is the file's,
  // read (as platform::ReadFileIdentity does, which says whether it is settled) before this
  // call, so that a write since shows at the next look. False (logged) when the file cannot be
  // read; false too once fnGoOn, asked between the pieces read, says to stop (nothing logged).
  bool HashFile(const platform::HeldFolder& rFolder, const std::string& strRelPath, const std::filesystem::path& path,
                const platform::FileIdentity& rIdentity, bool bSettled, CBWString& strHashOut, uint64_t& uSizeOut,
                const std::function<bool()>& fnGoOn = {});
  // The look ends: what it saw is what the next one may keep. Returns what it did.
  LookCounts EndLook();
  // What the last look that ended found (null before any has).
  Findings GetFindings() const;
  // The hash a look found for the file at path when the file is still as it was then
  // (rIdentity, read from the very file about to be used): false when no look vouches for it.
  bool FindUnwrittenSince(const std::filesystem::path& path, const platform::FileIdentity& rIdentity,
                          CBWString& strHashOut) const;

 private:
  mutable std::mutex m_mutex;
  // What the last look saw, and what the current one has seen (m_mutex).
  Findings m_spLastLook;
  KnownMap m_mapThisLook;
  LookCounts m_objCounts;
};
