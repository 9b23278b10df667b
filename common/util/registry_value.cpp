/*
 * Reads and writes one string value in a property-list file that may exist in several folders. The
 * constructors fix the file name, the entry name and the ordered folder list; later folders take
 * precedence. ReadValue searches from the last folder to the first, while WriteValue stores in the
 * first folder that accepts the value and then refreshes differing copies in later ones.
 */
#include "common/util/registry_value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/app_support.h"
#include "platform/bundle_id.h"
#include "platform/property_list.h"

const CBWString g_strRegKeyNameBrackwater = platform::kMakerFolderName;

namespace {

// Paths and values are byte strings: copied as they are, never cut at invalid UTF-8.
std::string Bytes(const CBWString& str) { return std::string(str.data(), str.size()); }
CBWString Text(const std::string& str) { return CBWString(str.data(), str.size()); }

// With the error_code overload a path that cannot be examined counts as missing instead of
// throwing.
bool FolderExists(const CBWString& strFolder) {
  std::error_code ec;
  return std::filesystem::is_directory(Bytes(strFolder), ec);
}

// Creates the folder with its parents when missing; false (logged) when it cannot.
bool CreateFolder(const CBWString& strFolder) {
  std::error_code ec;
  // The return value is no test of success: it is also false when the folder already exists. Only
  // ec tells a failure.
  std::filesystem::create_directories(Bytes(strFolder), ec);
  if (!ec) return true;
  BW_LOG_ERROR(BWCOMMON, "fs_create_directories(%s) failed. (%s)", strFolder.c_str(), ec.message().c_str());
  return false;
}

}  // namespace

CBWRegistryValue::CBWRegistryValue(const CBWString& strKey, const CBWString& strValueName, unsigned int nFlags)
    : m_strKeyFile(strKey + ".plist"), m_strValueName(strValueName) {
  AddFolders(nFlags);
}

// The sub-key goes into the entry name, not the file name: key "App", sub-key "Window" and value
// "Width" give the entry "Window/Width" in App.plist.
CBWRegistryValue::CBWRegistryValue(const CBWString& strKey, const CBWString& strSubKey, const CBWString& strValueName,
                                   unsigned int nFlags)
    : m_strKeyFile(strKey + ".plist"), m_strValueName(strSubKey + "/" + strValueName) {
  AddFolders(nFlags);
}

// Takes the folders as given and creates none; their order still decides precedence, the last
// being read first.
CBWRegistryValue::CBWRegistryValue(const CBWString::StringList& vecFolders, const CBWString& strKey,
                                   const CBWString& strValueName)
    : m_vecFolders(vecFolders), m_strKeyFile(strKey + ".plist"), m_strValueName(strValueName) {}

// The order of the calls sets the precedence: machine, then user, then bundle, so a bundle value
// overrides the user's and that one the machine's. Without a user root both user folders are left
// out, but a machine folder already added stays.
void CBWRegistryValue::AddFolders(unsigned int nFlags) {
  // A missing machine-wide folder only leaves that folder out: the user's folders still count.
  if (nFlags & FLAG_LOCAL_DOMAIN) AddMakerFolder(false);
  if (nFlags & (FLAG_USER_DOMAIN | FLAG_USER_BUNDLE)) {
    const std::optional<std::string> userRoot = platform::UserAppSupportDir();
    if (!userRoot) {
      BW_REPORT(ReportCheckFailed, "fs_exists(pathHome)");
      return;
    }
    if (nFlags & FLAG_USER_DOMAIN) AddMakerFolder(true);
    if (nFlags & FLAG_USER_BUNDLE) AddBundleFolder(*userRoot);
  }
}

void CBWRegistryValue::AddMakerFolder(bool bUserDomain) {
  // The user's Application Support folder is made when missing; the machine's is not (a
  // program run by root would otherwise make it for everyone): while missing, reading and
  // writing pass it by.
  if (!bUserDomain) {
    const std::optional<std::string> strMachineFolder =
        platform::MakerFolderPath(platform::EAppSupportDomain::kMachine);
    if (strMachineFolder) m_vecFolders.push_back(Text(*strMachineFolder));
    return;
  }
  std::string strFolder;
  std::string strCause;
  switch (platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strFolder, strCause)) {
    case platform::EMakerFolder::kReady:
      break;
    case platform::EMakerFolder::kNoAppSupportFolder:
      BW_REPORT(ReportCheckFailed, "fs_exists(pathHome)");
      return;
    case platform::EMakerFolder::kCannotCreate:
      BW_LOG_ERROR(BWCOMMON, "fs_create_directories(%s) failed. (%s)", strFolder.c_str(), strCause.c_str());
      BW_REPORT(ReportCallFailed, "fs_create_directories(pathBWFolder)");
      break;
  }
  // Also reached when the folder could not be created: it stays in the list, is passed by while
  // missing, and is used if it appears later in this object's life.
  m_vecFolders.push_back(Text(strFolder));
}

// The folder is listed even when its creation failed, as in AddMakerFolder.
void CBWRegistryValue::AddBundleFolder(const std::string& strRoot) {
  const CBWString strFolder = Text(strRoot) + "/" + Text(platform::MainBundleIdentifier());
  if (!FolderExists(strFolder) && !CreateFolder(strFolder))
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathBundleDataFolder)");
  m_vecFolders.push_back(strFolder);
}

CBWString CBWRegistryValue::FilePath(const CBWString& strFolder) const { return strFolder + "/" + m_strKeyFile; }

// Sets strValue only when it returns true. A missing file or entry is ordinary and gives a silent
// false; a file that cannot be parsed is logged as a warning.
bool CBWRegistryValue::ReadFrom(const CBWString& strFolder, CBWString& strValue) const {
  const CBWString strPath = FilePath(strFolder);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(Bytes(strPath), ec)) return false;
  platform::PropertyListDict dict;
  std::string strError;
  if (!platform::ReadPropertyListFile(Bytes(strPath), dict, strError)) {
    BW_LOG_WARN(BWCOMMON, "Cannot read preferences %s", strError.c_str());
    return false;
  }
  std::string strFound;
  if (!dict.GetString(Bytes(m_strValueName), strFound)) return false;
  strValue = Text(strFound);
  return true;
}

// Any failure in one folder falls through to the one before it, so an unreadable user file lets
// the machine's value show. When no folder has the value, strValue keeps what the caller put
// there.
bool CBWRegistryValue::ReadValue(CBWString& strValue) const {
  for (auto it = m_vecFolders.rbegin(); it != m_vecFolders.rend(); ++it) {
    if (ReadFrom(*it, strValue)) return true;
  }
  return false;
}

// Rewrites the whole file: the existing entries are read into dict first, so they survive when one
// is changed. With no file yet, dict starts empty and the new file holds just this entry.
bool CBWRegistryValue::WriteInto(const CBWString& strFolder, const CBWString& strValue) const {
  const CBWString strPath = FilePath(strFolder);
  platform::PropertyListDict dict;
  std::string strError;
  std::error_code ec;
  // An unreadable file is not replaced: its other entries would be lost.
  if (std::filesystem::exists(Bytes(strPath), ec) && !platform::ReadPropertyListFile(Bytes(strPath), dict, strError)) {
    BW_LOG_ERROR(BWCOMMON, "Cannot read preferences %s", strError.c_str());
    return false;
  }
  dict.SetString(Bytes(m_strValueName), Bytes(strValue));
  if (!platform::WritePropertyListFile(Bytes(strPath), dict, strError)) {
    BW_LOG_ERROR(BWCOMMON, "Cannot write preferences: %s", strError.c_str());
    return false;
  }
  return true;
}

bool CBWRegistryValue::WriteValue(const CBWString& strValue) {
  // The folder count, which is no valid index, stands for "not written yet" and keeps the loop
  // going. With machine, user and bundle folders and the machine's missing, n = 0 is skipped, the
  // user's is written and nWritten is 1; the loop below then looks at index 2 only.
  size_t nWritten = m_vecFolders.size();
  for (size_t n = 0; n < m_vecFolders.size() && nWritten == m_vecFolders.size(); ++n) {
    if (!FolderExists(m_vecFolders[n])) continue;
    if (WriteInto(m_vecFolders[n], strValue)) nWritten = n;
  }
  if (nWritten == m_vecFolders.size()) return false;
  // Folders after the written one are read first: an older copy there would hide the new value.
  bool bOK = true;
  for (size_t n = nWritten + 1; n < m_vecFolders.size(); ++n) {
    CBWString strOld;
    // A later folder without the value is left alone, since reading passes it by; an equal copy
    // needs no rewrite.
    if (!ReadFrom(m_vecFolders[n], strOld) || strOld == strValue) continue;
    // A failure here makes the result false although the first write stands, so false does not
    // mean that nothing was stored.
    if (BW_CALL_FAILED(WriteInto(m_vecFolders[n], strValue))) bOK = false;
  }
  return bOK;
}
