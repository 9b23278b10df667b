#include "core/content_files/product_save_xml_parser.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"

const CBWString CXMLEltParse_product_save::STR_ELT_NAME("product");
const CBWString CXMLEltParse_product_save::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_save_release::STR_ELT_NAME("release");
const CBWString CXMLEltParse_product_save_release::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_product_save_release::STR_ATTR_UPDATING("updating");
const CBWString CXMLEltParse_product_save_release_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_product_save_release_layer::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_save_release_layer::STR_ATTR_DIRECTORY("directory");
const CBWString CXMLEltParse_product_save_release_layer::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_product_save_release_layer::STR_ATTR_SIZE("size");
const CBWString CXMLEltParse_product_save_release_playable::STR_ELT_NAME("playable");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_OWNER("owner");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_product_save_release_playable::STR_ATTR_CREATE_TIME("create-time");
const CBWString CXMLEltParse_product_save_release_playable_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_product_save_release_playable_layer::STR_ATTR_NAME("name");

namespace {

// A layer size: an unsigned 64-bit decimal as the writer writes it, or a 32-bit integer
// text widened with its sign, as older documents may hold.
bool ReadLayerSize(const CBWString& strSize, const CBWString& strAttr, const CBWString& strElt, uint64_t& uSize) {
  if (CContentDocReader::ParseUnsigned64(strSize, uSize)) return true;
  int nSize = 0;
  if (!CContentDocReader::ReadIntAttribute(strSize, strAttr, strElt, nSize)) return false;
  uSize = static_cast<uint64_t>(static_cast<int64_t>(nSize));
  return true;
}

// A directory from the document stays inside the product folder: it is relative and has
// no ".." element.
bool ReadLayerDirectory(const CBWString& strDirectory, const CBWString& strProductDir, CBWString& strLayerDir) {
  if (!content_files_internal::IsPathBelowFolder(strDirectory)) {
    BW_LOG_ERROR(VELMORA, "<%s> attribute '%s' must be a relative path inside the product folder: '%s'",
                 CXMLEltParse_product_save_release_layer::STR_ELT_NAME.c_str(),
                 CXMLEltParse_product_save_release_layer::STR_ATTR_DIRECTORY.c_str(), strDirectory.c_str());
    return false;
  }
  CBWString strJoined;
  if (BW_CALL_FAILED(fs_join(strProductDir, strDirectory, strJoined))) return false;
  strLayerDir = fs_normalize(strJoined);
  return true;
}

// Owner and version may be empty in a save: saves of mods and of saves read from the user
// folder have no owner, and a document the system wrote must read back.
bool RequirePresent(const AttribMap& mapAttribs, const CBWString& strElt, const CBWString& strAttr) {
  if (mapAttribs.count(strAttr) != 0) return true;
  CContentDocReader::LogMissingAttribute(strElt, strAttr);
  return false;
}

bool IsFolderHash(const CBWString& rStrHash, const char* szWhat) {
  if (IsValidContentHash(rStrHash)) return true;
  BW_LOG_ERROR(VELMORA, "%s '%s' cannot name a save folder: 64 lowercase hexadecimal characters expected", szWhat,
               rStrHash.c_str());
  return false;
}

}  // namespace

// ---- Reader and entry points ----

CProductSaveXMLParser::CProductSaveXMLParser(const CProductPtr& spProduct)
    : CPindleParser(CXMLEltParse_DocProductSave::Create(spProduct)) {}

bool CProductSaveXMLParser::ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductSaveXMLParser objParser(spProduct);
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  return true;
}

bool CProductSaveXMLParser::ParseSavesDirectory(const CBWString& rStrSavesDirectory, const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CBWString::StringList vecFiles;
  if (!content_files_internal::ListSubFolderDocuments(
          rStrSavesDirectory, CPocketOperSaveInProductSubDirectory::STR_SAVE_PRODUCT_FILENAME, vecFiles))
    return false;
  for (const CBWString& strFilename : vecFiles) {
    if (!ParseProductFile(strFilename, spProduct))
      BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
  }
  return true;
}

bool CProductSaveXMLParser::ParseSavePlayableDirectory(const CBWString& rStrSavesDirectory,
                                                       const CBWString& rStrPlayableHash,
                                                       const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  if (BW_CHECK_FAILED(!rStrSavesDirectory.empty())) return false;
  if (BW_CHECK_FAILED(!rStrPlayableHash.empty())) return false;
  if (!IsFolderHash(rStrPlayableHash, "Playable hash")) return false;
  if (!fs_is_directory(rStrSavesDirectory)) {
    BW_REPORT(ReportCheckFailed, "fs_is_directory(pathSavesDirectory)");
    BW_LOG_ERROR(VELMORA, "Couldn't find directory: %s", rStrSavesDirectory.c_str());
    return false;
  }
  CBWString strSaveDir;
  if (BW_CALL_FAILED(fs_join(rStrSavesDirectory, rStrPlayableHash, strSaveDir))) return false;
  if (!fs_is_directory(strSaveDir)) {
    CBWString strDirName;
    CLayer::GetDirName(rStrPlayableHash, strDirName);
    if (BW_CALL_FAILED(fs_join(rStrSavesDirectory, strDirName, strSaveDir))) return false;
    if (!fs_is_directory(strSaveDir)) {
      BW_REPORT(ReportCheckFailed, "fs_is_directory(pathSavePlayable)");
      BW_LOG_ERROR(VELMORA, "Couldn't find directory: %s", strSaveDir.c_str());
      return false;
    }
  }
  CBWString strFilename;
  if (BW_CALL_FAILED(fs_join(strSaveDir, CPocketOperSaveInProductSubDirectory::STR_SAVE_PRODUCT_FILENAME,
                             strFilename)))
    return false;
  if (!fs_is_regular_file(strFilename)) {
    BW_REPORT(ReportCheckFailed, "fs_is_regular_file(pathSaveProductXML)");
    return false;
  }
  if (!ParseProductFile(strFilename, spProduct)) {
    BW_REPORT(ReportCallFailed, "CProductSaveXMLParser::ParseProductFile(strFilename, spProduct)");
    return false;
  }
  if (BW_CALL_FAILED(MergeSavesIntoLatestRelease(spProduct))) return false;
  return true;
}

// ---- Folding save-only releases ----

bool MergeReleases(const CReleasePtr& spFinalRelease, const CReleasePtr& spRelease) {
  for (const CNamedLayerPtr& spLayer : spRelease->GetLayers()) {
    if (BW_IS_NULL(spLayer)) return false;
    BW_CALL_FAILED(spFinalRelease->AddLayer(spLayer));
  }
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) return false;
    BW_CALL_FAILED(spFinalRelease->AddPlayable(spPlayable));
  }
  return true;
}

bool MergeSavesIntoLatestRelease(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  const CReleasePtr spNewestRelease = spProduct->GetNewestRelease();
  if (BW_IS_NULL(spNewestRelease)) return false;
  const CProduct::ReleaseVec vecReleases = spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecReleases) {
    if (BW_IS_NULL(spRelease)) return false;
    if (spRelease == spNewestRelease) continue;
    if (!spRelease->ContainsOnlySavePlayables()) continue;
    BW_LOG_INFO(VELMORA, "Release %s contains only saves!", spRelease->GetVersion().ToString().c_str());
    if (BW_CALL_FAILED(MergeReleases(spNewestRelease, spRelease))) return false;
    if (BW_CALL_FAILED(spProduct->RemoveRelease(spRelease))) return false;
  }
  return true;
}

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocProductSave::Create(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_DocProductSave>(spProduct);
}

CXMLEltParse_DocProductSave::CXMLEltParse_DocProductSave(const CProductPtr& spProduct)
    : CXMLElementParser(CBWString(), nullptr), m_spProduct(spProduct) {}

bool CXMLEltParse_DocProductSave::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocProductSave::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocProductSave::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (rStrName == CXMLEltParse_product_save::STR_ELT_NAME)
    return CXMLEltParse_product_save::Create(shared_from_this(), m_spProduct);
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// ---- <product> ----

CXMLElementParserPtr CXMLEltParse_product_save::Create(const CXMLElementParserPtr& spParentParser,
                                                       const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save>(spParentParser, spProduct);
}

CXMLEltParse_product_save::CXMLEltParse_product_save(const CXMLElementParserPtr& spParentParser,
                                                     const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

bool CXMLEltParse_product_save::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strName;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (BW_CALL_FAILED(m_spProduct->SetName(strName))) return false;
  return true;
}

bool CXMLEltParse_product_save::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_product_save::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (rStrName == CXMLEltParse_product_save_release::STR_ELT_NAME)
    return CXMLEltParse_product_save_release::Create(shared_from_this(), m_spProduct);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <release> ----

CXMLElementParserPtr CXMLEltParse_product_save_release::Create(const CXMLElementParserPtr& spParentParser,
                                                               const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release>(spParentParser, spProduct);
}

CXMLEltParse_product_save_release::CXMLEltParse_product_save_release(const CXMLElementParserPtr& spParentParser,
                                                                     const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

bool CXMLEltParse_product_save_release::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strVersion;
  CBWString strUpdating;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_VERSION, &strVersion}, {STR_ATTR_UPDATING, &strUpdating}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_VERSION, strVersion)) return false;
  m_spRelease = m_spProduct->GetRelease(CVLVersion(strVersion));
  if (m_spRelease) return true;
  BW_LOG_WARN(VELMORA, "Couldn't find version '%s' in the product so forcing the latest release.",
              strVersion.c_str());
  m_spRelease = m_spProduct->GetNewestRelease();
  if (BW_CREATE_FAILED(m_spRelease)) return false;
  return true;
}

bool CXMLEltParse_product_save_release::HandleEnd() {
  if (BW_IS_NULL(m_spRelease)) return false;
  // A copy: resolving a save link may read another save into this release.
  const PlayableVec vecPlayables = m_spRelease->GetPlayables();
  for (const CPlayablePtr& spPlayable : vecPlayables) {
    if (BW_IS_NULL(spPlayable)) continue;
    BW_CALL_FAILED(spPlayable->ResolveSavedFromPlayable());
  }
  return true;
}

CXMLElementParserPtr CXMLEltParse_product_save_release::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spRelease)) return nullptr;
  if (rStrName == CXMLEltParse_product_save_release_extensionpath::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_extensionpath::Create(shared_from_this(), m_spRelease);
  if (rStrName == CXMLEltParse_product_save_release_layer::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_layer::Create(shared_from_this(), m_spRelease);
  if (rStrName == CXMLEltParse_product_save_release_locale::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_locale::Create(shared_from_this(), m_spRelease);
  if (rStrName == CXMLEltParse_product_save_release_playable::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_playable::Create(shared_from_this(), m_spRelease);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- Handlers shared with the product document ----

CXMLElementParserPtr CXMLEltParse_product_save_release_extensionpath::Create(
    const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_extensionpath>(spParentParser, spRelease);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_locale::Create(const CXMLElementParserPtr& spParentParser,
                                                                      const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_locale>(spParentParser, spRelease);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_description::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_description>(spParentParser, spPlayable);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_name::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_name>(spParentParser, spPlayable);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_clientplayable::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_clientplayable>(spParentParser, spPlayable);
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_parameters::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_parameters>(spParentParser, spPlayable);
}

// ---- <layer> of a release ----

CXMLElementParserPtr CXMLEltParse_product_save_release_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                                     const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_layer>(spParentParser, spRelease);
}

CXMLEltParse_product_save_release_layer::CXMLEltParse_product_save_release_layer(
    const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

bool CXMLEltParse_product_save_release_layer::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  const CProductPtr spProduct = m_spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;
  CBWString strName;
  CBWString strDirectory;
  CBWString strHash;
  CBWString strSize;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_NAME, &strName},
                                          {STR_ATTR_DIRECTORY, &strDirectory},
                                          {STR_ATTR_HASH, &strHash},
                                          {STR_ATTR_SIZE, &strSize}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;

  CLayerPtr spLayer;
  if (!strDirectory.empty()) {
    uint64_t uUnusedSize = 0;
    if (!strSize.empty() && !ReadLayerSize(strSize, STR_ATTR_SIZE, STR_ELT_NAME, uUnusedSize)) return false;
    CBWString strLayerDir;
    if (!ReadLayerDirectory(strDirectory, spProduct->GetProductDirectory(), strLayerDir)) return false;
    spLayer = CLayer::CreateFromExplicitDir(strLayerDir, strHash, 0);
  } else {
    if (strHash.empty() || strSize.empty()) {
      BW_LOG_ERROR(VELMORA, "<%s> requires attribute '%s' or attributes '%s' and '%s'.", STR_ELT_NAME.c_str(),
                   STR_ATTR_DIRECTORY.c_str(), STR_ATTR_HASH.c_str(), STR_ATTR_SIZE.c_str());
      return false;
    }
    uint64_t uSize = 0;
    if (!ReadLayerSize(strSize, STR_ATTR_SIZE, STR_ELT_NAME, uSize)) return false;
    CBWString strSavesDir;
    if (BW_CALL_FAILED(fs_join(spProduct->GetProductDirectory(),
                               CPocketOperSaveInProductSubDirectory::STR_SAVE_LAYER_DIR, strSavesDir)))
      return false;
    spLayer = CLayer::CreateFromHash(strSavesDir, strHash, uSize);
  }
  if (BW_CREATE_FAILED(spLayer)) return false;
  const CNamedLayerPtr spNamedLayer = CNamedLayer::Create(strName, spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  if (BW_CALL_FAILED(m_spRelease->AddLayer(spNamedLayer))) return false;
  return true;
}

bool CXMLEltParse_product_save_release_layer::HandleEnd() { return true; }

// ---- <playable> ----

CXMLElementParserPtr CXMLEltParse_product_save_release_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                                        const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable>(spParentParser, spRelease);
}

CXMLEltParse_product_save_release_playable::CXMLEltParse_product_save_release_playable(
    const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

bool CXMLEltParse_product_save_release_playable::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  CBWString strHash;
  CBWString strOwner;
  CBWString strType;
  CBWString strName;
  CBWString strVersion;
  CBWString strCreateTime;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_HASH, &strHash},
                                          {STR_ATTR_OWNER, &strOwner},
                                          {STR_ATTR_TYPE, &strType},
                                          {STR_ATTR_NAME, &strName},
                                          {STR_ATTR_VERSION, &strVersion},
                                          {STR_ATTR_CREATE_TIME, &strCreateTime}}))
    return false;
  if (!RequirePresent(mapAttribs, STR_ELT_NAME, STR_ATTR_OWNER)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_TYPE, strType)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (!RequirePresent(mapAttribs, STR_ELT_NAME, STR_ATTR_VERSION)) return false;
  PlayableType eType = PLAYABLE_TYPE_COUNT;
  if (!CContentDocReader::ReadPlayableTypeAttribute(strType, STR_ATTR_TYPE, STR_ELT_NAME, eType)) return false;

  const CPlayablePtr spPlayable =
      CPlayable::Create(m_spRelease, strHash, strName, CVLVersion(strVersion), strOwner, eType);
  if (BW_IS_NULL(spPlayable)) return false;
  if (!strCreateTime.empty() && !spPlayable->SetCreateTime(strCreateTime)) {
    CContentDocReader::LogIsInvalidValue(strCreateTime, STR_ATTR_CREATE_TIME, STR_ELT_NAME);
    return false;
  }
  m_spPlayable = spPlayable;
  return true;
}

bool CXMLEltParse_product_save_release_playable::HandleEnd() {
  if (BW_IS_NULL(m_spRelease)) return false;
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (m_bSkipPlayable) {
    BW_LOG_ERROR(VELMORA, "Skipping playable because of parse errors. release=%s name=%s hash=%s",
                 m_spRelease->GetVersion().ToString().c_str(), m_spPlayable->GetName().c_str(),
                 m_spPlayable->GetHash().c_str());
    return true;
  }
  const CProductPtr spProduct = m_spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;
  if (BW_CALL_FAILED(m_spRelease->AddPlayable(m_spPlayable))) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_product_save_release_playable::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spPlayable)) return nullptr;
  if (rStrName == CXMLEltParse_product_save_release_playable_description::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_playable_description::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_save_release_playable_layer::STR_ELT_NAME) {
    const bool bSaveLayer = m_bSaveLayer;
    m_bSaveLayer = false;
    return CXMLEltParse_product_save_release_playable_layer::Create(shared_from_this(), m_spPlayable,
                                                                    m_bSkipPlayable, bSaveLayer);
  }
  if (rStrName == CXMLEltParse_product_save_release_playable_name::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_playable_name::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_save_release_playable_clientplayable::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_playable_clientplayable::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_save_release_playable_parameters::STR_ELT_NAME)
    return CXMLEltParse_product_save_release_playable_parameters::Create(shared_from_this(), m_spPlayable);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <layer> of a playable ----

CXMLElementParserPtr CXMLEltParse_product_save_release_playable_layer::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipPlayable,
    bool bSaveLayer) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_save_release_playable_layer>(spParentParser, spPlayable,
                                                                            rbSkipPlayable, bSaveLayer);
}

CXMLEltParse_product_save_release_playable_layer::CXMLEltParse_product_save_release_playable_layer(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipPlayable,
    bool bSaveLayer)
    : CXMLElementParser(STR_ELT_NAME, spParentParser),
      m_spPlayable(spPlayable),
      m_rbSkipPlayable(rbSkipPlayable),
      m_bSaveLayer(bSaveLayer) {}

// The save folder is named after the save playable's hash: <saves folder>/<dir name of hash>.
bool CXMLEltParse_product_save_release_playable_layer::SetSaveLayerDir(const CNamedLayerPtr& spNamedLayer) {
  const CLayerPtr& spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  CBWString strLayerHashDir;
  CLayer::GetDirName(m_spPlayable->GetHash(), strLayerHashDir);
  if (BW_CHECK_FAILED(!strLayerHashDir.empty())) return false;
  if (!IsFolderHash(m_spPlayable->GetHash(), "Save playable hash")) return false;
  std::filesystem::path pathLayerDir;
  if (!fs_to_path(spLayer->GetLayerDir(), pathLayerDir)) return false;
  const std::filesystem::path pathNewLayerDir = pathLayerDir.parent_path() / strLayerHashDir.GetUTF8();
  if (!spLayer->SetLayerDir(fs_to_string(pathNewLayerDir))) {
    BW_REPORT(ReportCallFailed, "spLayer->SetLayerDir(pathNewLayerDir.directory_string())");
    return false;
  }
  return true;
}

bool CXMLEltParse_product_save_release_playable_layer::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  const CReleasePtr spRelease = m_spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  CBWString strName;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  const CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayer(strName);
  if (BW_IS_NULL(spNamedLayer)) {
    BW_LOG_ERROR(VELMORA, "Couldn't resolve layer '%s'", strName.c_str());
    m_rbSkipPlayable = true;
    return true;
  }
  if (m_bSaveLayer && !SetSaveLayerDir(spNamedLayer)) return false;
  if (BW_CALL_FAILED(m_spPlayable->AddLayer(spNamedLayer))) return false;
  return true;
}

bool CXMLEltParse_product_save_release_playable_layer::HandleEnd() { return true; }
