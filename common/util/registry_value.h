// CBWRegistryValue: one named text setting kept in a property-list file in the Application
// Support folders. The key names the file (key + ".plist"), the value name the dictionary
// entry inside it. One object is used by one thread at a time; files are shared between
// processes and replaced whole (see WriteValue).
#pragma once

#include <string>

#include "common/text/bw_string.h"

// The maker's folder name inside each Application Support folder.
extern const CBWString g_strRegKeyNameBrackwater;

class CBWRegistryValue {
 public:
  // Folders, in the order they are added (reading searches from the last, writing from the first).
  enum : unsigned int {
    FLAG_LOCAL_DOMAIN = 4,  // the machine's Application Support folder + "Brackwater Software"
    FLAG_USER_DOMAIN = 1,   // the user's Application Support folder + "Brackwater Software"
    FLAG_USER_BUNDLE = 8,   // the user's Application Support folder + the program's identifier
  };

  CBWRegistryValue(const CBWString& strKey, const CBWString& strValueName, unsigned int nFlags);
  // The value name becomes sub-key + "/" + value name.
  CBWRegistryValue(const CBWString& strKey, const CBWString& strSubKey, const CBWString& strValueName,
                   unsigned int nFlags);
  // A value kept in the given folders, in adding order (for settings kept elsewhere, and tests).
  CBWRegistryValue(const CBWString::StringList& vecFolders, const CBWString& strKey, const CBWString& strValueName);

  // Searches the folders from the last to the first and copies the first value found.
  // Nothing found: false, strValue unchanged.
  bool ReadValue(CBWString& strValue) const;
  // Writes the value into the first existing folder whose file can be written, keeping the
  // file's other entries. A folder searched before it by ReadValue whose file already holds
  // the value name gets the new value too, so a read after a write gives what was written.
  // False when no folder was written or an earlier-read copy could not be brought up to date.
  bool WriteValue(const CBWString& strValue);

  const CBWString::StringList& GetFolders() const { return m_vecFolders; }
  const CBWString& GetKeyFileName() const { return m_strKeyFile; }
  const CBWString& GetValueName() const { return m_strValueName; }

 private:
  void AddFolders(unsigned int nFlags);
  void AddMakerFolder(bool bUserDomain);
  void AddBundleFolder(const std::string& strRoot);
  CBWString FilePath(const CBWString& strFolder) const;
  bool ReadFrom(const CBWString& strFolder, CBWString& strValue) const;
  bool WriteInto(const CBWString& strFolder, const CBWString& strValue) const;

  CBWString::StringList m_vecFolders;
  CBWString m_strKeyFile;
  CBWString m_strValueName;
};
