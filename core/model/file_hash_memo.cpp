#include "core/model/file_hash_memo.h"

#include "core/model/internal/file_hash.h"

bool CFileHashMemo::HashFile(const std::filesystem::path& path, const platform::FileIdentity& rIdentity, bool bSettled,
                             CBWString& strHashOut, uint64_t& uSizeOut) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_mapLastLook.find(path.native());
    if (it != m_mapLastLook.end() && it->second.objIdentity == rIdentity) {
      strHashOut = it->second.strHash;
      uSizeOut = rIdentity.uSize;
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
  if (bSettled) m_mapThisLook[path.native()] = Known{rIdentity, strHashOut};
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

bool CFileHashMemo::FindUnwrittenSince(const std::filesystem::path& path, const platform::FileIdentity& rIdentity,
                                       CBWString& strHashOut) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A look under way saw the file last, when it has seen it.
  for (const KnownMap* pMap : {&m_mapThisLook, &m_mapLastLook}) {
    const auto it = pMap->find(path.native());
    if (it == pMap->end()) continue;
    if (!(it->second.objIdentity == rIdentity)) return false;
    strHashOut = it->second.strHash;
    return true;
  }
  return false;
}
