/*
 * Maps between the names found in a product folder and their meaning, working on strings alone
 * without touching the disk. One parser sorts a name into a kind and extracts its parts, and small
 * builders produce names from the same prefixes and suffixes, so a name built from valid parts
 * parses back to its kind. The question whether a name is a passing one rests on that parser, with
 * a second check against temporary document patterns. A prefix or suffix changed here alters both
 * directions at once, and folders already named the old way stop being recognised.
 */
#include "core/product_folder/product_folder_name.h"

#include <cstdio>

#include "common/fs/replacement_file.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/chunk.h"
#include "core/model/content_path.h"
#include "core/model/product.h"

namespace {

// A layer folder's name: the first 32 characters of a layer hash.
constexpr size_t kLayerNameSize = CContentFolderNames::kLayerNameSize;
// Lowercase only: a name with A to F in it is not taken as hex.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBeingRemovedPrefix = ".removing-";
constexpr std::string_view kSaveBeingAddedPrefix = ".new-save-";
constexpr std::string_view kSavePlayablePrefix = "save-playable-";
constexpr std::string_view kSavePlayableSuffix = ".xml";
constexpr std::string_view kStagingSuffix = "-new";
constexpr std::string_view kArchivesSuffix = "-archives";
constexpr std::string_view kSteppedAsideSuffix = "-new.old";
constexpr std::string_view kSaveSteppedAsideInfix = ".old-";

// The empty check matters because find_first_not_of finds nothing in an empty string, which would
// let a bare prefix such as ".removing-" pass.
bool IsHex(std::string_view str) { return !str.empty() && str.find_first_not_of(kHexDigits) == str.npos; }

}  // namespace

// Names that fit no shape return objName just as it was constructed, and the string parts are
// filled only once the whole name has been accepted.
ProductFolderName ProductFolderName::Of(std::string_view strName) {
  ProductFolderName objName;
  if (strName.starts_with(kBeingRemovedPrefix)) {
    if (IsHex(strName.substr(kBeingRemovedPrefix.size()))) objName.eKind = Kind::kBeingRemoved;
    return objName;
  }
  if (strName.starts_with(kSaveBeingAddedPrefix)) {
    // For ".new-save-1f.old-X", nOld is 12, the new save is ".new-save-1f" and the save folder
    // starts at 17. Splitting at the first infix is enough, since the part before it must be hex
    // and cannot contain ".old-". Without an infix nOld is npos, and substr then takes the whole
    // name.
    const size_t nOld = strName.find(kSaveSteppedAsideInfix);
    const std::string_view strNewSave = strName.substr(0, nOld);
    if (!IsHex(strNewSave.substr(kSaveBeingAddedPrefix.size()))) return objName;
    if (nOld == strName.npos) {
      objName.eKind = Kind::kSaveBeingAdded;
      return objName;
    }
    const std::string_view strSaveFolder = strName.substr(nOld + kSaveSteppedAsideInfix.size());
    if (CContentFolderNames::ParseSaveFolderName(strSaveFolder).strHash.empty()) return objName;
    objName.eKind = Kind::kSaveSteppedAside;
    objName.strNewSave = std::string(strNewSave);
    objName.strSaveFolder = std::string(strSaveFolder);
    return objName;
  }
  // The length test has to come first: a shorter hex name would pass IsHex, and the substr at
  // kLayerNameSize below would then throw.
  if (strName.size() < kLayerNameSize || !IsHex(strName.substr(0, kLayerNameSize))) return objName;
  const std::string_view strSuffix = strName.substr(kLayerNameSize);
  if (strSuffix.empty())
    objName.eKind = Kind::kLayer;
  else if (strSuffix == kArchivesSuffix)
    objName.eKind = Kind::kArchives;
  else if (strSuffix == kStagingSuffix)
    objName.eKind = Kind::kStaging;
  else if (strSuffix == kSteppedAsideSuffix)
    objName.eKind = Kind::kSteppedAside;
  else
    return objName;
  objName.strLayer = std::string(strName.substr(0, kLayerNameSize));
  return objName;
}

std::string ProductFolderName::SavePlayableDocument(const CBWString& rStrSaveHash) {
  if (!IsValidContentHash(rStrSaveHash)) return std::string();
  return std::string(kSavePlayablePrefix) + rStrSaveHash.GetUTF8() + std::string(kSavePlayableSuffix);
}

std::string ProductFolderName::SaveOfSavePlayableDocument(std::string_view strFileName) {
  if (!strFileName.starts_with(kSavePlayablePrefix) || !strFileName.ends_with(kSavePlayableSuffix))
    return std::string();
  // The subtraction cannot wrap: the prefix holds no dot, so it cannot overlap ".xml", and a name
  // passing both tests has at least 18 characters.
  const std::string_view strHash = strFileName.substr(
      kSavePlayablePrefix.size(), strFileName.size() - kSavePlayablePrefix.size() - kSavePlayableSuffix.size());
  if (!CContentFolderNames::IsFolderHash(strHash)) return std::string();
  return std::string(strHash);
}

bool ProductFolderName::IsProductDocument(const std::string& strFileName) {
  // 11 is the length of "product.xml", the shortest match; it also keeps size() - 4 from wrapping.
  // Anything may stand between "product" and ".xml".
  return strFileName.size() >= 11 && strFileName.rfind("product", 0) == 0 &&
         strFileName.compare(strFileName.size() - 4, 4, ".xml") == 0;
}

std::string ProductFolderName::Staging(const std::string& strLayer) { return strLayer + std::string(kStagingSuffix); }

std::string ProductFolderName::Archives(const std::string& strLayer) { return strLayer + std::string(kArchivesSuffix); }

std::string ProductFolderName::SteppedAside(const std::string& strLayer) {
  return strLayer + std::string(kSteppedAsideSuffix);
}

std::string ProductFolderName::BeingRemoved(uint64_t uRandom) {
  // Sixteen digits and the terminating null. Zero padding gives a fixed width, so 255 becomes
  // "00000000000000ff", in the lowercase that IsHex accepts.
  char szNumber[17];
  std::snprintf(szNumber, sizeof(szNumber), "%016llx", static_cast<unsigned long long>(uRandom));
  return std::string(kBeingRemovedPrefix) + szNumber;
}

std::string ProductFolderName::SaveBeingAdded(uint64_t uRandom) {
  char szNumber[17];
  std::snprintf(szNumber, sizeof(szNumber), "%016llx", static_cast<unsigned long long>(uRandom));
  return std::string(kSaveBeingAddedPrefix) + szNumber;
}

std::string ProductFolderName::SaveSteppedAside(const std::string& strNewSave, const std::string& strSaveFolder) {
  const std::string strName = strNewSave + std::string(kSaveSteppedAsideInfix) + strSaveFolder;
  // Parsing the joined name back ensures that it can be recognised later; if either part is
  // malformed the result is empty, which callers must check for.
  return Of(strName).eKind == Kind::kSaveSteppedAside ? strName : std::string();
}

bool ProductFolderName::IsTemporaryDocument(const std::string& strFileName, bool bInLayer) {
  if (bInLayer) return CReplacementFile::IsTempName(CChunk::kChunksTempPattern, strFileName);
  return CReplacementFile::IsTempName(CProduct::kProductTempPattern, strFileName) ||
         CReplacementFile::IsTempName(kRetiredTempPattern, strFileName) ||
         CReplacementFile::IsTempName(kSavePlayableTempPattern, strFileName) ||
         CReplacementFile::IsTempName(kSaveLayerGraceLedgerTempPattern, strFileName);
}

bool ProductFolderName::IsPassing(const std::string& strName) {
  switch (Of(strName).eKind) {
    case Kind::kStaging:
    case Kind::kSteppedAside:
    case Kind::kBeingRemoved:
    case Kind::kSaveBeingAdded:
    case Kind::kSaveSteppedAside:
      return true;
    case Kind::kOther:
      // Of does not know temporary document names, so they arrive here as kOther and are matched
      // against the patterns used outside a layer.
      return IsTemporaryDocument(strName, false);
    case Kind::kLayer:
    case Kind::kArchives:
      return false;
  }
  return false;
}
