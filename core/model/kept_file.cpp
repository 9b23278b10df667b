#include "core/model/kept_file.h"

#include <cerrno>
#include <cstring>

#include "common/logging/log.h"
#include "core/model/file_hash_memo.h"
#include "core/model/internal/file_hash.h"
#include "platform/bytes_fingerprint.h"
#include "platform/file_below_folder.h"
#include "platform/file_identity.h"
#include "platform/folder_writer.h"
#include "platform/regular_file_open.h"

namespace {

// Whether the plan's last look hashed the file now of objIdentity and found strHash, the file
// unwritten since.
bool LookFoundIt(const platform::FileIdentity& objIdentity, const std::string& strRelPath, const CBWString& strHash,
                 const LookedFolder* pLooked) {
  if (pLooked == nullptr || pLooked->pMemo == nullptr) return false;
  CBWString strFound;
  return pLooked->pMemo->FindUnwrittenSince(pLooked->path / strRelPath, objIdentity, strFound) && strFound == strHash;
}

KeptFileResult Changed(const std::string& strRelPath, const char* szWhy) {
  BW_LOG_WARN(VELMORA, "Not keeping '%s' of the installed layer: %s; it is written anew", strRelPath.c_str(), szWhy);
  return KeptFileResult::CHANGED;
}

}  // namespace

KeptFileResult KeepCheckedFile(const platform::HeldFolder& source, const std::string& strRelPath, uint64_t uSize,
                               const CBWString& strHash, platform::FolderWriter& target, CBWString* pStrWhy,
                               LookedFolder* pLooked, const std::function<bool()>& fnGoOn) {
  platform::ReadOnlyFile file;
  int nError = 0;
  if (!file.OpenBelow(source, strRelPath, nError))
    return Changed(strRelPath, nError == ELOOP ? "a link is on its way" : platform::WhyNotOpened(nError));
  if (file.Size() != uSize) return Changed(strRelPath, "its size differs from the listing");
  // The file as it is before its bytes are checked, read through the descriptor they are
  // read through: a write while they are read is one after this, which the look at the new
  // folder's name sees. Where its modification time has no part of a second, a write within
  // that second keeps it: the bytes checked are then fingerprinted in the same reading, and
  // not taken unread on a look's word.
  platform::WrittenTree::LeftFile objChecked;
  if (!file.ReadIdentity(objChecked.objIdentity)) return Changed(strRelPath, "it cannot be looked at");
  const bool bWholeSeconds = platform::HasWholeSecondTime(objChecked.objIdentity, true);
  platform::BytesFingerprint objBytes;
  CBWString strRead;
  uint64_t uRead = 0;
  if (!bWholeSeconds && LookFoundIt(objChecked.objIdentity, strRelPath, strHash, pLooked)) {
    ++pLooked->uFilesAsLooked;
  } else {
    if (!model_internal::HashOpenFile(file, strRead, uRead, fnGoOn, bWholeSeconds ? &objBytes : nullptr))
      return fnGoOn && !fnGoOn() ? KeptFileResult::STOPPED : Changed(strRelPath, "it cannot be read");
    if (pLooked != nullptr) pLooked->uBytesRead += uRead;
    if (uRead != uSize || strRead != strHash) return Changed(strRelPath, "its bytes do not match the listing");
    if (bWholeSeconds) objChecked.uBytes = objBytes.Value();
  }

  // What an earlier try left there goes first: a link is never made through it.
  if (target.LinkFile(file, strRelPath, objChecked, true, nError)) return KeptFileResult::KEPT;
  // No link here (another file system, or one without hard links): a copy of the same open
  // file, whose bytes are checked again, as written, since the file may have changed after
  // the check. A stop ends the copy and its check between their pieces too: a quit does not
  // wait for a large file twice more.
  if (target.CopyFile(file, strRelPath, true, nError, fnGoOn)) {
    platform::ReadOnlyFile copy;
    if (target.OpenFile(strRelPath, copy, nError) && model_internal::HashOpenFile(copy, strRead, uRead, fnGoOn) &&
        uRead == uSize && strRead == strHash)
      return KeptFileResult::KEPT;
    target.RemoveFile(strRelPath, nError);
    if (fnGoOn && !fnGoOn()) return KeptFileResult::STOPPED;
    return Changed(strRelPath, "it changed while it was copied");
  }
  // Stopped within the copy, which left nothing.
  if (nError == ECANCELED) return KeptFileResult::STOPPED;
  // Fewer bytes than its size: it shrank since it was checked.
  if (nError == ENODATA) return Changed(strRelPath, "it changed while it was copied");
  BW_LOG_ERROR(VELMORA, "Unable to link or copy '%s' into the new folder. (%s)", strRelPath.c_str(),
               std::strerror(nError));
  if (pStrWhy != nullptr) *pStrWhy = CBWString(std::strerror(nError));
  return KeptFileResult::FAILED;
}
