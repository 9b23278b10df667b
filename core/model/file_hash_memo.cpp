/*
 * Gives a file's hash from the previous look's map when its identity is unchanged, and otherwise
 * reads and hashes the file. Either way the result can enter the current look's map, which EndLook
 * turns into the map the next look consults. One mutex guards both maps and the counts, but is not
 * held while a file is read.
 */
#include "core/model/file_hash_memo.h"

#include "core/model/internal/file_hash.h"

namespace {

const CFileHashMemo::Known* FindIn(const CFileHashMemo::KnownMap* pMap, const std::filesystem::path& path) {
  if (pMap == nullptr) return nullptr;
  const auto it = pMap->find(path.native());
  return it == pMap->end() ? nullptr : &it->second;
}

}  // namespace

bool CFileHashMemo::HashFile(const platform::HeldFolder& rFolder, const std::string& strRelPath,
                             const std::filesystem::path& path, const platform::FileIdentity& rIdentity, bool bSettled,
                             CBWString& strHashOut, uint64_t& uSizeOut, const std::function<bool()>& fnGoOn) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer leads into the last look's map, which EndLook may replace, so it is used only
    // under this lock.
    const Known* pKnown = FindIn(m_spLastLook.get(), path);
    if (pKnown != nullptr && pKnown->objIdentity == rIdentity) {
      strHashOut = pKnown->strHash;
      uSizeOut = rIdentity.uSize;
      ++m_objCounts.uFilesKept;
      // Without this copy EndLook would drop the entry, and the next look would read an unchanged
      // file again.
      m_mapThisLook[path.native()] = *pKnown;
      return true;
    }
  }
  // Read outside the lock. The identity was read before the bytes: a write since changes it,
  // so that the next look reads the file again.
  if (!model_internal::HashFileBelow(rFolder, strRelPath, path, strHashOut, uSizeOut, fnGoOn)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_objCounts.uBytesHashed += uSizeOut;
  ++m_objCounts.uFilesHashed;
  if (bSettled) m_mapThisLook[path.native()] = Known{rIdentity, strHashOut};
  return true;
}

CFileHashMemo::LookCounts CFileHashMemo::EndLook() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_spLastLook = std::make_shared<const KnownMap>(std::move(m_mapThisLook));
  // A moved-from map is valid but its contents are unspecified; clearing it makes sure the next
  // look starts empty.
  m_mapThisLook.clear();
  const LookCounts objCounts = m_objCounts;
  m_objCounts = LookCounts();
  return objCounts;
}

CFileHashMemo::Findings CFileHashMemo::GetFindings() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_spLastLook;
}

bool CFileHashMemo::FindUnwrittenSince(const std::filesystem::path& path, const platform::FileIdentity& rIdentity,
                                       CBWString& strHashOut) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A look under way saw the file last, when it has seen it.
  for (const KnownMap* pMap : {&m_mapThisLook, m_spLastLook.get()}) {
    const Known* pKnown = FindIn(pMap, path);
    if (pKnown == nullptr) continue;
    // A differing identity in the newer map ends the search; the older map is not asked.
    if (!(pKnown->objIdentity == rIdentity)) return false;
    strHashOut = pKnown->strHash;
    return true;
  }
  return false;
}
