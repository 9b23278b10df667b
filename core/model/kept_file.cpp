#include "core/model/kept_file.h"

#include <cerrno>
#include <cstring>

#include "common/logging/log.h"
#include "core/model/file_hash_memo.h"
#include "core/model/internal/file_hash.h"
#include "platform/file_below_folder.h"

namespace {

// Whether the plan's last look hashed the open file and found strHash, the file unwritten since.
bool LookFoundIt(const platform::ReadOnlyFile& file, const std::string& strRelPath, const CBWString& strHash,
                 const LookedFolder* pLooked) {
  if (pLooked == nullptr || pLooked->pMemo == nullptr) return false;
  platform::FileIdentity objIdentity;
  CBWString strFound;
  return file.ReadIdentity(objIdentity) &&
         pLooked->pMemo->FindUnwrittenSince(pLooked->path / strRelPath, objIdentity, strFound) && strFound == strHash;
}

KeptFileResult Changed(const std::string& strRelPath, const char* szWhy) {
  BW_LOG_WARN(VELMORA, "Not keeping '%s' of the installed layer: %s; it is written anew", strRelPath.c_str(), szWhy);
  return KeptFileResult::CHANGED;
}

}  // namespace

KeptFileResult KeepCheckedFile(const platform::HeldFolder& source, const std::string& strRelPath, uint64_t uSize,
                               const CBWString& strHash, const std::filesystem::path& target, CBWString* pStrWhy,
                               LookedFolder* pLooked) {
  platform::ReadOnlyFile file;
  int nError = 0;
  if (!file.OpenBelow(source, strRelPath, nError))
    return Changed(strRelPath, nError == ELOOP    ? "a link is on its way"
                               : nError == EINVAL ? "it is not a regular file"
                                                  : std::strerror(nError));
  if (file.Size() != uSize) return Changed(strRelPath, "its size differs from the listing");
  CBWString strRead;
  uint64_t uRead = 0;
  if (LookFoundIt(file, strRelPath, strHash, pLooked)) {
    ++pLooked->uFilesAsLooked;
  } else {
    if (!model_internal::HashOpenFile(file, strRead, uRead)) return Changed(strRelPath, "it cannot be read");
    if (pLooked != nullptr) pLooked->uBytesRead += uRead;
    if (uRead != uSize || strRead != strHash) return Changed(strRelPath, "its bytes do not match the listing");
  }

  // What an earlier try left at the target goes first: a link is never made through it.
  std::error_code ec;
  std::filesystem::remove(target, ec);
  if (file.LinkAs(target.native(), nError)) return KeptFileResult::KEPT;
  // No link here (another file system, or one without hard links): a copy of the same open
  // file, whose bytes are checked again since the file may have changed after the check.
  if (file.CopyTo(target.native(), nError)) {
    if (model_internal::HashFileContent(target, strRead, uRead) && uRead == uSize && strRead == strHash)
      return KeptFileResult::KEPT;
    std::filesystem::remove(target, ec);
    return Changed(strRelPath, "it changed while it was copied");
  }
  // Fewer bytes than its size: it shrank since it was checked.
  if (nError == ENODATA) return Changed(strRelPath, "it changed while it was copied");
  BW_LOG_ERROR(VELMORA, "Unable to link or copy '%s' to '%s'. (%s)", strRelPath.c_str(), target.c_str(),
               std::strerror(nError));
  if (pStrWhy != nullptr) *pStrWhy = CBWString(std::strerror(nError));
  return KeptFileResult::FAILED;
}
