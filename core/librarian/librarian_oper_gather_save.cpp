#include "core/librarian/librarian_oper_gather_save.h"

#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/product_folder/product_folder.h"

namespace fs = std::filesystem;

CLibrarianOperGatherSave::CLibrarianOperGatherSave(std::shared_ptr<CHandedSaveFolder> spHanded, CBWString strGameFolder,
                                                   CHandedSaveFolder::OwnFolders objOwn,
                                                   std::shared_ptr<const CProductFolder> spFolder, fs::path newSave)
    : m_spHanded(std::move(spHanded)),
      m_strGameFolder(std::move(strGameFolder)),
      m_objOwn(std::move(objOwn)),
      m_spFolder(std::move(spFolder)),
      m_newSave(std::move(newSave)),
      m_spTree(std::make_shared<platform::WrittenTree>()) {}

bool CLibrarianOperGatherSave::Fail(const CBWString& rStrError) {
  m_strError = rStrError;
  BW_LOG_ERROR(VELMORA, "The save in '%s' is refused: %s", m_strGameFolder.c_str(), m_strError.c_str());
  return false;
}

bool CLibrarianOperGatherSave::Perform() {
  if (BW_IS_NULL(m_spFolder)) return false;
  BW_LOG_INFO(VELMORA, "Putting the save in '%s' together in %s", m_strGameFolder.c_str(), m_newSave.c_str());
  // Opened before anything is written, so that it sees every write error of the copies.
  auto spFlush = std::make_shared<platform::FileSystemFlush>();
  int nError = 0;
  if (spFlush->OpenOn(m_spFolder->Held(), nError)) m_spFlush = spFlush;
  CBWString strWhy;
  if (!m_spHanded->Open(m_strGameFolder, m_objOwn, strWhy)) return Fail(strWhy);
  if (!m_spFolder->MakeSaveFolder(m_newSave, *m_spTree, strWhy)) return Fail(strWhy);
  const std::string strName = m_newSave.filename().string();
  if (!m_spHanded->CopyInto(*m_spTree, strWhy) ||
      !m_spHanded->IsCopyAsWritten(*m_spTree, m_spFolder->Held(), strName, strWhy))
    return Fail(strWhy);
  // A quit stops the hashing of a large save at its next file, as it stops the copies.
  const std::shared_ptr<CHandedSaveFolder>& spHanded = m_spHanded;
  m_spLayer = CLayer::CreateFromSingleChunkFolder(*m_spTree, fs_to_string(m_newSave), true,
                                                  [&spHanded] { return !spHanded->IsStopped(); });
  if (!m_spLayer && m_spHanded->IsStopped()) return Fail("the service is quitting");
  if (!m_spLayer) return Fail("the save's files could not be read and listed (see above)");
  // The layer was made through the folder held: its name must still lead to the copies.
  if (!m_spHanded->IsCopyAsWritten(*m_spTree, m_spFolder->Held(), strName, strWhy)) return Fail(strWhy);
  MarkFinished();
  return true;
}
