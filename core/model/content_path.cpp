/*
 * Judges names and paths as text before they are used on disk, and brings relative paths to one
 * form. The relative checks share one walk over the elements; NormalizeRelativeContentPath runs
 * IsSafeRelativeContentPath before it rebuilds the path, and the absolute check strips the leading
 * slashes and hands the rest to the same function. The first rule broken decides the reason given,
 * and the reason is not touched on success, so callers must go by the return value. Only
 * IsPathInsideFolder looks at the disk.
 */
#include "core/model/content_path.h"

#include <algorithm>
#include <cstdint>

#include "core/folder_names/content_folder_names.h"
#include "platform/utf8_text.h"

namespace {

bool Refuse(CBWString* pStrWhy, const char* szWhy) {
  if (pStrWhy) *pStrWhy = szWhy;
  return false;
}

// Calls fnElement(nStart, nLength) for each element of the path in turn, '/' and '\' both
// separating them, empty ones included, until it returns false.
template <typename ElementFn>
void ForEachElement(const CBWString& strPath, ElementFn fnElement) {
  size_t nStart = 0;
  // Equality is let in so that a trailing separator yields a last empty element: "a/" gives (0,1)
  // and then (2,0). An empty path gives one empty element.
  while (nStart <= strPath.length()) {
    size_t nEnd = strPath.find_first_of("/\\", nStart);
    if (nEnd == CBWString::npos) nEnd = strPath.length();
    if (!fnElement(nStart, nEnd - nStart)) return;
    nStart = nEnd + 1;
  }
}

// ".." counts as a name here, so callers must rule it out themselves.
bool IsNameElement(const CBWString& strPath, size_t nStart, size_t nLength) {
  return nLength > 0 && strPath.compare(nStart, nLength, ".") != 0;
}

}  // namespace

bool IsSafeRelativeContentPath(const CBWString& strPath, CBWString* pStrWhy, const SRelativePathRules& rules) {
  if (rules.bRequireUTF8 && !strPath.IsValidUTF8()) return Refuse(pStrWhy, "the path is not valid UTF-8");
  if (strPath.empty()) return Refuse(pStrWhy, "the path is empty");
  if (strPath.find('\0') != CBWString::npos) return Refuse(pStrWhy, "the path holds a NUL byte");
  if (strPath[0] == '/' || strPath[0] == '\\') return Refuse(pStrWhy, "the path is absolute");
  bool bLeavesFolder = false;
  bool bNamesBelow = false;
  ForEachElement(strPath, [&](size_t nStart, size_t nLength) {
    // Assigned afresh for each element, so the walk has to stop at the first "..": in "a/../b" the
    // "b" would otherwise clear the flag. Whole elements are compared, so "..a" passes.
    bLeavesFolder = strPath.compare(nStart, nLength, "..") == 0;
    bNamesBelow = bNamesBelow || IsNameElement(strPath, nStart, nLength);
    return !bLeavesFolder;
  });
  if (bLeavesFolder) return Refuse(pStrWhy, "the path leads out of its folder (\"..\")");
  if (!bNamesBelow && !rules.bAllowFolderItself) return Refuse(pStrWhy, "the path names the folder itself");
  return true;
}

bool NormalizeRelativeContentPath(const CBWString& strPath, CBWString& strNormalOut, CBWString* pStrWhy,
                                  const SRelativePathRules& rules) {
  if (!IsSafeRelativeContentPath(strPath, pStrWhy, rules)) return false;
  // Built apart from the output because strPath is still being read; the caller may pass the same
  // string for both.
  CBWString strNormal;
  ForEachElement(strPath, [&](size_t nStart, size_t nLength) {
    if (!IsNameElement(strPath, nStart, nLength)) return true;
    // The slash goes in only before a further kept element, so "a/./" becomes "a" with nothing
    // trailing.
    if (!strNormal.empty()) strNormal += '/';
    strNormal.append(strPath, nStart, nLength);
    return true;
  });
  strNormalOut = strNormal.empty() ? CBWString(".") : strNormal;
  return true;
}

bool IsPlainAbsolutePath(const CBWString& strPath, CBWString* pStrWhy) {
  if (strPath.empty() || strPath[0] != '/') return Refuse(pStrWhy, "the path is not absolute");
  // The root itself is no folder to move or read from.
  if (strPath.find_first_not_of('/') == CBWString::npos) return Refuse(pStrWhy, "the path names the root folder");
  if (!strPath.IsValidUTF8()) return Refuse(pStrWhy, "the path is not valid UTF-8");
  if (strPath.find('\0') != CBWString::npos) return Refuse(pStrWhy, "the path holds a NUL byte");
  return true;
}

bool IsSafeAbsoluteFolderPath(const CBWString& strPath, CBWString* pStrWhy) {
  if (!IsPlainAbsolutePath(strPath, pStrWhy)) return false;
  // Always finds a character, since IsPlainAbsolutePath has refused paths made of slashes alone.
  // "//srv/a" gives 2 and leaves "srv/a"; "/." leaves ".", which is refused as the folder itself.
  const size_t nFirstName = strPath.find_first_not_of('/');
  const CBWString strBelowRoot(strPath.data() + nFirstName, strPath.size() - nFirstName);
  return IsSafeRelativeContentPath(strBelowRoot, pStrWhy, {.bAllowFolderItself = false});
}

bool IsSafeFolderName(const CBWString& strName, CBWString* pStrWhy) {
  if (!strName.IsValidUTF8()) return Refuse(pStrWhy, "the name is not valid UTF-8");
  if (strName.empty()) return Refuse(pStrWhy, "the name is empty");
  if (strName == "." || strName == "..") return Refuse(pStrWhy, "the name is \".\" or \"..\"");
  // Plain scans: GCC's optimiser warned falsely on find()'s memchr after the comparisons above.
  if (std::find(strName.begin(), strName.end(), '\0') != strName.end())
    return Refuse(pStrWhy, "the name holds a NUL byte");
  if (std::find_if(strName.begin(), strName.end(), [](char ch) { return ch == '/' || ch == '\\'; }) != strName.end())
    return Refuse(pStrWhy, "the name holds a separator");
  return true;
}

CBWString WhyChunkListCannotCarry(const std::string& strName) {
  // Unsigned, because a byte such as 0xBE is negative where plain char is signed and would not
  // equal the constant below.
  const auto* u = reinterpret_cast<const unsigned char*>(strName.data());
  for (size_t i = 0; i < strName.size();) {
    // Valid UTF-8, yet no character of XML's: named for what it is.
    if (strName.compare(i, 3, "\xEF\xBF\xBE") == 0 || strName.compare(i, 3, "\xEF\xBF\xBF") == 0)
      return CBWString::FormatString("holds the noncharacter U+%s, which a chunk list (XML) cannot hold",
                                     u[i + 2] == 0xBE ? "FFFE" : "FFFF");
    uint32_t cp = 0;
    const size_t nLen = platform::DecodeUTF8(u + i, strName.size() - i, cp);
    // This return also keeps the loop finite: a length of 0 would never move i forward.
    if (nLen == 0) return "is not valid UTF-8";
    if (cp == '\\') return "holds a backslash, which a chunk list reads as a folder separator";
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r')
      return CBWString::FormatString("holds the control character 0x%02x, which a chunk list (XML) cannot hold", cp);
    i += nLen;
  }
  return CBWString();
}

bool IsValidContentHash(const CBWString& strHash) {
  // The view is built with its length, so a NUL inside the text counts as a character and does not
  // cut it short.
  return CContentFolderNames::IsFolderHash(std::string_view(strHash.data(), strHash.size()));
}

namespace {

// The canonical form of a path whose last elements may not exist yet, without a
// trailing separator.
bool RealPath(const std::filesystem::path& path, std::filesystem::path& pathOut) {
  std::error_code ec;
  pathOut = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  // Turns "/a/b/" into "/a/b". The root has no relative part and is left as it is.
  if (!pathOut.has_filename() && pathOut.has_relative_path()) pathOut = pathOut.parent_path();
  return true;
}

}  // namespace

bool IsPathInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder, bool bAllowSelf) {
  std::filesystem::path pathReal;
  std::filesystem::path folderReal;
  // A path that cannot be resolved counts as outside, so an error leads to refusal.
  if (!RealPath(path, pathReal) || !RealPath(folder, folderReal)) return false;
  // Works by elements, not by characters: against "/l", "/l/a" gives "a" and is inside, while
  // "/l2/a" gives "../l2/a" and is not, though it begins with the same text.
  const std::filesystem::path rel = pathReal.lexically_relative(folderReal);
  // The empty test must come first, as an empty result has no first element to read.
  if (rel.empty() || *rel.begin() == "..") return false;
  if (rel == ".") return bAllowSelf;
  return true;
}
