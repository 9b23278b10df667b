// CFileHashMemo: the hashes a plan's look at the disk took, so that its next look hashes
// again only the files written since. For each file, by its path, it keeps the file's
// identity when it was hashed (platform::FileIdentity: size, modification and change time,
// inode, device) and the hash of its bytes; a file whose identity is as it was has not been
// written since, and keeps its hash. Each look keeps what it saw (the files it hashed and
// those whose hashes it kept) and, once it ends, the memo holds only that.
//
// What the looks found also spares the install a second reading: a file it keeps in a layer's
// new folder, as the last look hashed it and unwritten since, is taken with that hash.
//
// Thread-safe: the plan hands it to the diff operations it queues, which run one after the
// other on its disk queue, and to the operations that keep files. Held by shared pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/text/bw_string.h"
#include "platform/file_identity.h"

class CFileHashMemo;
using CFileHashMemoPtr = std::shared_ptr<CFileHashMemo>;

class CFileHashMemo {
 public:
  // What one look did: the bytes and files it read to hash them, and the files whose hashes
  // it kept from the look before.
  struct LookCounts {
    uint64_t uBytesHashed = 0;
    uint64_t uFilesHashed = 0;
    uint64_t uFilesKept = 0;
  };

  // The SHA-256 of the file's bytes and their count: the one the last look found when the
  // file is as it was then, else read from the file. rIdentity is the file's, read (with
  // platform::ReadFileIdentity, which says whether it is settled) before this call, so that a
  // write since shows at the next look. False (logged) when the file cannot be read.
  bool HashFile(const std::filesystem::path& path, const platform::FileIdentity& rIdentity, bool bSettled,
                CBWString& strHashOut, uint64_t& uSizeOut);
  // The look ends: what it saw is what the next one may keep. Returns what it did.
  LookCounts EndLook();
  // The hash a look found for the file at path when the file is still as it was then
  // (rIdentity, read from the very file about to be used): false when no look vouches for it.
  bool FindUnwrittenSince(const std::filesystem::path& path, const platform::FileIdentity& rIdentity,
                          CBWString& strHashOut) const;

 private:
  struct Known {
    platform::FileIdentity objIdentity;
    CBWString strHash;
  };
  using KnownMap = std::unordered_map<std::string, Known>;

  mutable std::mutex m_mutex;
  // What the last look saw, and what the current one has seen (m_mutex).
  KnownMap m_mapLastLook;
  KnownMap m_mapThisLook;
  LookCounts m_objCounts;
};
