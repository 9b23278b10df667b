#include "core/librarian/librarian_oper_gather_save.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"

namespace fs = std::filesystem;

CLibrarianOperGatherSave::CLibrarianOperGatherSave(fs::path gameFolder, fs::path newSave)
    : m_gameFolder(std::move(gameFolder)), m_newSave(std::move(newSave)) {}

bool CLibrarianOperGatherSave::Fail(const CBWString& rStrError) {
  m_strError = rStrError;
  BW_LOG_ERROR(VELMORA, "The save in '%s' is refused: %s", m_gameFolder.c_str(), m_strError.c_str());
  return false;
}

bool CLibrarianOperGatherSave::Perform() {
  BW_LOG_INFO(VELMORA, "Putting the save in '%s' together in %s", m_gameFolder.c_str(), m_newSave.c_str());
  platform::HeldFolder source;
  int nError = 0;
  if (!source.Open(m_gameFolder.string(), nError))
    return Fail(nError == ELOOP ? CBWString("the folder is a symbolic link")
                                : CBWString("the folder cannot be opened: ") + std::strerror(nError));
  CChunk::PathVec vecPaths;
  if (!GenerateFileList(fs_to_string(m_gameFolder), CBWString(), vecPaths))
    return Fail("the folder holds something other than regular files and folders, or cannot be read (see above)");
  // A chunk list the game's folder holds is written anew for the save.
  std::erase(vecPaths, CLayer::STR_CHUNKS_FILE);
  if (vecPaths.empty()) return Fail("the folder holds no file");
  std::error_code ec;
  if (!fs::create_directory(m_newSave, ec))
    return Fail(CBWString("the new save folder could not be made: ") +
                (ec ? CBWString(ec.message()) : CBWString("the name is taken")));
  for (const CBWString& strRelPath : vecPaths)
    if (!LinkFile(source, strRelPath)) return false;
  m_spLayer = CLayer::CreateFromSingleChunkDir(fs_to_string(m_newSave), true);
  if (!m_spLayer) return Fail("the save's files could not be read and listed (see above)");
  MarkFinished();
  return true;
}

bool CLibrarianOperGatherSave::LinkFile(const platform::HeldFolder& rSource, const CBWString& rStrRelPath) {
  const std::string strRel(rStrRelPath.data(), rStrRelPath.size());
  const fs::path target = m_newSave / strRel;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(CBWString("a folder of the new save could not be made: ") + CBWString(ec.message()));
  platform::ReadOnlyFile file;
  int nError = 0;
  if (!file.OpenBelow(rSource, strRel, nError)) {
    switch (nError) {
      case ELOOP:
        return Fail(CBWString("its entry '") + rStrRelPath + "' is reached through a symbolic link");
      case EINVAL:
        return Fail(CBWString("its entry '") + rStrRelPath + "' is not a regular file");
      default:
        return Fail(CBWString("its file '") + rStrRelPath + "' cannot be opened: " + std::strerror(nError));
    }
  }
  if (file.LinkAs(target.string(), nError)) return true;
  if (nError == EXDEV)
    return Fail(
        "the folder is on another file system than the content root, and a save is put in place there "
        "with one rename");
  return Fail(CBWString("its file '") + rStrRelPath +
              "' could not be given a name in the new save folder: " + std::strerror(nError));
}
