#include "core/model/file_hash_memo.h"

#include "core/model/internal/file_hash.h"

bool CFileHashMemo::HashFile(const std::filesystem::path& path, CBWString& strHashOut, uint64_t& uSizeOut) {
  platform::FileIdentity objIdentity;
  bool bSettled = false;
  const bool bIdentified = platform::ReadFileIdentity(path, objIdentity, bSettled);
  if (bIdentified) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_mapLastLook.find(path.native());
    if (it != m_mapLastLook.end() && it->second.objIdentity == objIdentity) {
      strHashOut = it->second.strHash;
      uSizeOut = objIdentity.uSize;
      ++m_objCounts.uFilesKept;
      m_mapThisLook[path.native()] = it->second;
      return true;
    }
  }
  // Read outside the lock. The identity was read before the bytes: a write since changes it,
  // so that the next look reads the file again.
  if (!model_internal::HashFileContent(path, strHashOut, uSizeOut)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_objCounts.uBytesHashed += uSizeOut;
  ++m_objCounts.uFilesHashed;
  if (bIdentified && bSettled) m_mapThisLook[path.native()] = Known{objIdentity, strHashOut};
  return true;
}

CFileHashMemo::LookCounts CFileHashMemo::EndLook() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapLastLook = std::move(m_mapThisLook);
  m_mapThisLook.clear();
  const LookCounts objCounts = m_objCounts;
  m_objCounts = LookCounts();
  return objCounts;
}
