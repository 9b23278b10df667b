/*
 * Makes and commits a document's temporary file through platform::ReplacementFile, which holds the
 * file. The public creators differ in two flags passed to MakeTemp: whether the name is built on
 * the target's own, and whether the file is created or just named. With a held folder the work
 * goes to MakeTempInFolder and uses bare names, otherwise paths. A writer creates, writes, then
 * calls one commit. Failures leave an errno value in m_nError, which Discard does not clear, so
 * GetErrorText still works after it.
 */
#include "common/fs/replacement_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/fs/bw_fs.h"
#include "platform/regular_file_open.h"

namespace {

// Read and written by the user like any file the program writes; the umask decides the rest.
constexpr unsigned int kFileMode = 0666;

}  // namespace

CReplacementFile::CReplacementFile(const CBWString& rStrTarget) : m_strTarget(rStrTarget) {}

// Stores only the folder's address, so the folder object must outlive each creation.
CReplacementFile::CReplacementFile(const platform::HeldFolder& rFolder, const CBWString& rStrTargetName)
    : m_strTarget(rStrTargetName), m_pFolder(&rFolder) {}

bool CReplacementFile::CreateTemp(const char* szNamePattern) { return MakeTemp(szNamePattern, false, true); }

bool CReplacementFile::CreateTempBeside(const char* szSuffixPattern) { return MakeTemp(szSuffixPattern, true, true); }

bool CReplacementFile::ChooseTempName(const char* szNamePattern) { return MakeTemp(szNamePattern, false, false); }

CBWString CReplacementFile::GetErrorText() const { return CBWString(platform::WhyNotOpened(m_nError)); }

bool CReplacementFile::MakeTemp(const char* szPattern, bool bBeside, bool bCreate) {
  // A second creation on the same object first removes the earlier temporary file.
  Discard();
  if (m_pFolder != nullptr) return MakeTempInFolder(szPattern, bBeside, bCreate);
  std::filesystem::path pathTarget;
  if (!fs_to_path(m_strTarget, pathTarget) || !pathTarget.has_filename()) {
    m_nError = EINVAL;
    return false;
  }
  // 63 bits, so that "%lld" never shows a sign.
  auto fnName = [&](uint64_t uRandom) {
    // With target "/d/a.xml" and a random 10, halved to 5, "p-%lld.xml" gives "/d/p-5.xml", and
    // beside the target "-%lld.tmp" gives "/d/a.xml-5.tmp". Both stay in the target's folder,
    // since a rename works within one file system.
    const CBWString strPart = CBWString::FormatString(szPattern, static_cast<long long>(uRandom >> 1));
    if (bBeside) return pathTarget.native() + strPart.GetUTF8();
    return (pathTarget.parent_path() / strPart.GetUTF8()).native();
  };
  const bool bMade = bCreate ? m_objFile.Create(fnName, kFileMode, m_nError) : m_objFile.ChooseName(fnName, m_nError);
  if (!bMade) return false;
  m_strTempPath = fs_to_string(std::filesystem::path(m_objFile.GetPath()));
  return true;
}

bool CReplacementFile::MakeTempInFolder(const char* szPattern, bool bBeside, bool bCreate) {
  const std::string strTarget = m_strTarget.GetUTF8();
  if (!bCreate || !platform::IsSingleName(strTarget)) {
    m_nError = EINVAL;
    return false;
  }
  auto fnName = [&](uint64_t uRandom) {
    const CBWString strPart = CBWString::FormatString(szPattern, static_cast<long long>(uRandom >> 1));
    return bBeside ? strTarget + strPart.GetUTF8() : strPart.GetUTF8();
  };
  if (!m_objFile.CreateIn(*m_pFolder, fnName, kFileMode, m_nError)) return false;
  const std::string& strName = m_objFile.GetPath();
  m_strTempPath = CBWString(strName.data(), strName.size());
  return true;
}

bool CReplacementFile::IsTempName(const char* szNamePattern, const std::string& strFileName) {
  const std::string_view strPattern(szNamePattern);
  // Patterns with another conversion, such as "%016llx", match nothing.
  const size_t nNumber = strPattern.find("%lld");
  if (nNumber == std::string_view::npos) return false;
  const std::string_view strPrefix = strPattern.substr(0, nNumber);
  const std::string_view strSuffix = strPattern.substr(nNumber + 4);
  const std::string_view strName(strFileName);
  // At least one digit must be left: in "product-17.xml" the prefix takes 8 and the suffix 4 of 14
  // characters, leaving "17". The test also keeps prefix and suffix from overlapping in a short
  // name.
  if (strName.size() <= strPrefix.size() + strSuffix.size()) return false;
  if (strName.substr(0, strPrefix.size()) != strPrefix) return false;
  if (strName.substr(strName.size() - strSuffix.size()) != strSuffix) return false;
  const std::string_view strDigits =
      strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
  return std::all_of(strDigits.begin(), strDigits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool CReplacementFile::CommitReplacing() { return Commit(true); }

bool CReplacementFile::CommitNew() { return Commit(false); }

bool CReplacementFile::Commit(bool bReplace) {
  if (m_pFolder != nullptr) {
    // The name was checked when the file was made; the rename stays in the folder held.
    const std::string strTarget = m_strTarget.GetUTF8();
    const bool bDone =
        bReplace ? m_objFile.CommitReplacing(strTarget, m_nError) : m_objFile.CommitNew(strTarget, m_nError);
    // Cleared after a failed commit too, so GetTempPath is of use only before the commit.
    m_strTempPath.clear();
    return bDone;
  }
  std::filesystem::path pathTarget;
  if (!fs_to_path(m_strTarget, pathTarget)) {
    m_nError = EINVAL;
    Discard();
    return false;
  }
  const bool bDone = bReplace ? m_objFile.CommitReplacing(pathTarget.native(), m_nError)
                              : m_objFile.CommitNew(pathTarget.native(), m_nError);
  m_strTempPath.clear();
  return bDone;
}

void CReplacementFile::Discard() {
  m_objFile.Discard();
  m_strTempPath.clear();
}
