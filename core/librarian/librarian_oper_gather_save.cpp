#include "core/librarian/librarian_oper_gather_save.h"

#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"

namespace fs = std::filesystem;

CLibrarianOperGatherSave::CLibrarianOperGatherSave(std::shared_ptr<CHandedSaveFolder> spHanded, CBWString strGameFolder,
                                                   CHandedSaveFolder::OwnFolders objOwn, fs::path newSave)
    : m_spHanded(std::move(spHanded)),
      m_strGameFolder(std::move(strGameFolder)),
      m_objOwn(std::move(objOwn)),
      m_newSave(std::move(newSave)) {}

bool CLibrarianOperGatherSave::Fail(const CBWString& rStrError) {
  m_strError = rStrError;
  BW_LOG_ERROR(VELMORA, "The save in '%s' is refused: %s", m_strGameFolder.c_str(), m_strError.c_str());
  return false;
}

bool CLibrarianOperGatherSave::Perform() {
  BW_LOG_INFO(VELMORA, "Putting the save in '%s' together in %s", m_strGameFolder.c_str(), m_newSave.c_str());
  // Opened before anything is written, so that it sees every write error of the copies.
  auto spFlush = std::make_shared<platform::FileSystemFlush>();
  int nError = 0;
  if (spFlush->Open(m_newSave.parent_path().string(), nError)) m_spFlush = spFlush;
  CBWString strWhy;
  if (!m_spHanded->Open(m_strGameFolder, m_objOwn, strWhy)) return Fail(strWhy);
  if (!m_spHanded->CopyInto(m_newSave, strWhy)) return Fail(strWhy);
  // A quit stops the hashing of a large save at its next file, as it stops the copies.
  const std::shared_ptr<CHandedSaveFolder>& spHanded = m_spHanded;
  m_spLayer =
      CLayer::CreateFromSingleChunkDir(fs_to_string(m_newSave), true, [&spHanded] { return !spHanded->IsStopped(); });
  if (!m_spLayer && m_spHanded->IsStopped()) return Fail("the service is quitting");
  if (!m_spLayer) return Fail("the save's files could not be read and listed (see above)");
  // The list was made by the folder's names: they must still lead to the copies.
  if (!m_spHanded->IsCopyAsWritten(m_newSave, strWhy)) return Fail(strWhy);
  MarkFinished();
  return true;
}
