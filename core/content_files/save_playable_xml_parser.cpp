/*
 * Turns the save documents below a saves folder into playables of a loaded product. In each
 * document the save element checks its attributes and makes the folder's layer, then its playable
 * child finds the playable the save came from and builds the save playable from it. That child
 * writes its results through references into the save handler's members, where the elements after
 * it pick them up. The save's end tag adds layer and playable to the release. The playable element
 * therefore has to come before params, whose factory gives nullptr while there is no save
 * playable.
 */
#include "core/content_files/save_playable_xml_parser.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/model/playable_desc.h"
#include "core/model/playable_ref.h"

const CBWString CSavePlayableXMLParser::STR_SAVE_PLAYABLE_FILE_NAME("save_playable.xml");
const CBWString CXMLEltParse_save::STR_ELT_NAME("save");
const CBWString CXMLEltParse_save::STR_ATTR_PRODUCT("product");
const CBWString CXMLEltParse_save::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_save::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_save::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_save::STR_ATTR_CREATE_TIME("create-time");
const CBWString CXMLEltParse_save_playable::STR_ELT_NAME("playable");
const CBWString CXMLEltParse_save_playable::STR_ATTR_RELEASE("release");
const CBWString CXMLEltParse_save_playable::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_save_playable::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_save_params::STR_ELT_NAME("params");

// ---- Reader ----

CSavePlayableXMLParser::CSavePlayableXMLParser(const CProductPtr& spProduct)
    : CPindleParser(content_files_internal::CXMLEltParse_DocPlayableRoot::Create(
          spProduct, CXMLEltParse_save::STR_ELT_NAME, &CXMLEltParse_save::Create)) {}

// Each document gets a reader of its own, so what one save's handlers collected cannot carry over
// into the next save. The reader shares the product, which is how the saves of all the sub-folders
// end up in the same releases.
bool CSavePlayableXMLParser::ParseSavesDirectory(const CBWString& rStrDirectory, const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  return content_files_internal::ParseSubFolderDocuments(
      rStrDirectory, STR_SAVE_PLAYABLE_FILE_NAME,
      [&spProduct](const CBWString& rStrSavePlayable) {
        CSavePlayableXMLParser objParser(spProduct);
        return objParser.ParseFile(rStrSavePlayable);
      },
      "objParser.ParseFile(pathSavePlayable.file_string())");
}

// ---- <save> ----

namespace {

// The save's version may be empty: the saves the system makes take the version of their
// description as it is, and a document the system wrote must read back.
bool RequirePresent(const AttribMap& mapAttribs, const CBWString& strElt, const CBWString& strAttr) {
  // Asks the map and not the value, because an empty version is allowed: version="" counts 1 and
  // passes, a missing attribute counts 0 and is logged.
  if (mapAttribs.count(strAttr) != 0) return true;
  CContentDocReader::LogMissingAttribute(strElt, strAttr);
  return false;
}

}  // namespace

CXMLElementParserPtr CXMLEltParse_save::Create(const CXMLElementParserPtr& spParentParser,
                                               const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  // HandleChildElement calls shared_from_this, which needs an object already owned by a
  // shared_ptr, so handlers are made here and not on the stack.
  return std::make_shared<CXMLEltParse_save>(spParentParser, spProduct);
}

CXMLEltParse_save::CXMLEltParse_save(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

// Product and type go into locals because they are only checked or converted, while the rest is
// kept for the playable element. The layer is made last, after every check has passed, so a set
// m_spLayer tells the later steps that the start tag was accepted. The create time is optional and
// is not checked here: its format is tested when MakeSavePlayable sets it on the new playable.
bool CXMLEltParse_save::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strProduct;
  CBWString strType;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_PRODUCT, &strProduct},
                                          {STR_ATTR_TYPE, &strType},
                                          {STR_ATTR_NAME, &m_objSaveArgs.m_strName},
                                          {STR_ATTR_VERSION, &m_objSaveArgs.m_strVersion},
                                          {STR_ATTR_CREATE_TIME, &m_objSaveArgs.m_strCreateTime}}))
    return false;
  if (!content_files_internal::CheckProductAttribute(STR_ELT_NAME, STR_ATTR_PRODUCT, strProduct, m_spProduct))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_TYPE, strType)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, m_objSaveArgs.m_strName)) return false;
  if (!RequirePresent(mapAttribs, STR_ELT_NAME, STR_ATTR_VERSION)) return false;
  if (!CContentDocReader::ReadPlayableTypeAttribute(strType, STR_ATTR_TYPE, STR_ELT_NAME, m_objSaveArgs.m_eType))
    return false;

  // The save folder (the document's folder) becomes the layer "SaveLayer-<folder name>".
  return content_files_internal::MakeDocumentFolderLayer(GetParser(), "SaveLayer-", m_objSaveArgs.m_spLayer);
}

// Adding waits for the end tag so that the parameters, names and descriptions are already on the
// save playable when the release receives it.
bool CXMLEltParse_save::HandleEnd() {
  if (BW_IS_NULL(m_objSaveArgs.m_spLayer)) return false;
  // No playable to save from: the save is skipped, the document still succeeds.
  if (!m_spPlayable || !m_spRelease) return true;
  // The layer goes in before the playable that uses it. If AddPlayable then fails, the layer stays
  // in the release, since nothing is rolled back.
  if (BW_CALL_FAILED(m_spRelease->AddLayer(m_objSaveArgs.m_spLayer))) return false;
  if (BW_CALL_FAILED(m_spRelease->AddPlayable(m_spPlayable))) return false;
  return true;
}

// The playable handler receives m_spPlayable and m_spRelease by reference and fills them at its
// start tag. The other handlers receive the save playable as it stands when their element opens,
// so the order of the elements in the document matters.
CXMLElementParserPtr CXMLEltParse_save::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (rStrName == CXMLEltParse_save_playable::STR_ELT_NAME)
    return CXMLEltParse_save_playable::Create(shared_from_this(), m_spProduct, m_objSaveArgs, m_spPlayable,
                                              m_spRelease);
  if (rStrName == CXMLEltParse_save_params::STR_ELT_NAME)
    return CXMLEltParse_save_params::Create(shared_from_this(), m_spProduct, m_spPlayable);
  if (rStrName == CXMLEltParse_save_description::STR_ELT_NAME)
    return CXMLEltParse_save_description::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_save_name::STR_ELT_NAME)
    return CXMLEltParse_save_name::Create(shared_from_this(), m_spPlayable);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <playable> ----

CXMLElementParserPtr CXMLEltParse_save_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                        const CProductPtr& spProduct, const SaveArgs& rSaveArgs,
                                                        CPlayablePtr& rSpPlayable, CReleasePtr& rSpRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_save_playable>(spParentParser, spProduct, rSaveArgs, rSpPlayable, rSpRelease);
}

// The save arguments are copied, which is enough because the save's start tag has completed them
// before a child opens. The last two parameters stay references, so they must name objects that
// live longer than this handler.
CXMLEltParse_save_playable::CXMLEltParse_save_playable(const CXMLElementParserPtr& spParentParser,
                                                       const CProductPtr& spProduct, const SaveArgs& rSaveArgs,
                                                       CPlayablePtr& rSpPlayable, CReleasePtr& rSpRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser),
      m_spProduct(spProduct),
      m_objSaveArgs(rSaveArgs),
      m_rSpPlayable(rSpPlayable),
      m_rSpRelease(rSpRelease) {}

// Tries the given release, then the newest, each with the given version and then any
// version; a playable whose release breaks saves of the save's release is passed over.
CPlayablePtr CXMLEltParse_save_playable::FindSavedFromPlayable(const CBWString& strRelease, const CBWString& strName,
                                                               const CBWString& strVersion, bool& rbFailed) const {
  const CVLVersion objRelease(strRelease);
  const CVLVersion objVersion(strVersion);
  const CPlayableRefPtr arrRefs[] = {
      CPlayableRef_Name::Create(objRelease, CBWString(), PLAYABLE_TYPE_COUNT, strName, objVersion),
      CPlayableRef_Name::Create(objRelease, CBWString(), PLAYABLE_TYPE_COUNT, strName, CVLVersion()),
      CPlayableRef_Name::Create(CVLVersion(), CBWString(), PLAYABLE_TYPE_COUNT, strName, objVersion),
      CPlayableRef_Name::Create(CVLVersion(), CBWString(), PLAYABLE_TYPE_COUNT, strName, CVLVersion()),
  };
  for (const CPlayableRefPtr& spRef : arrRefs) {
    if (BW_IS_NULL(spRef)) continue;
    const CPlayablePtr spFoundPlayable = spRef->Resolve(m_spProduct.get());
    if (!spFoundPlayable) continue;
    CPlayableDesc objDesc;
    if (BW_CALL_FAILED(spFoundPlayable->GetPlayableDesc(objDesc))) {
      // Tells a fault apart from a plain miss, as both return nullptr: with the flag set the
      // caller refuses the document, without it the save is just skipped.
      rbFailed = true;
      return nullptr;
    }
    // Compares the release written in the document with the one really found, as a reference
    // without a release can lead to a different one. A mismatch moves on to the next reference and
    // does not end the search.
    if (!CProduct::AreSavesCompatible(m_spProduct->GetName(), objRelease, objDesc.GetRelease())) {
      BW_LOG_WARN(VELMORA, "Playable release=%s name='%s' version='%s' is not compatible with release %s",
                  strRelease.c_str(), strName.c_str(), strVersion.c_str(), objDesc.GetRelease().ToString().c_str());
      continue;
    }
    // Affects the log only: an exact match is returned silently, a substitute is reported with the
    // release and version used in its place.
    if (objDesc.GetRelease() != objRelease || objDesc.GetVersion() != objVersion) {
      BW_LOG_INFO(VELMORA,
                  "For playable release=%s name='%s' version='%s' using compatible release %s and version '%s'",
                  strRelease.c_str(), strName.c_str(), strVersion.c_str(), objDesc.GetRelease().ToString().c_str(),
                  objDesc.GetVersion().ToString().c_str());
    }
    return spFoundPlayable;
  }
  return nullptr;
}

bool CXMLEltParse_save_playable::HandleStart(AttribMap& mapAttribs) {
  // The layer exists only once the save's start tag has been accepted, and MakeSavePlayable cannot
  // build a save without it.
  if (BW_IS_NULL(m_objSaveArgs.m_spLayer)) return false;
  CBWString strRelease;
  CBWString strName;
  CBWString strVersion;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME,
          {{STR_ATTR_RELEASE, &strRelease}, {STR_ATTR_NAME, &strName}, {STR_ATTR_VERSION, &strVersion}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_RELEASE, strRelease)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_VERSION, strVersion)) return false;

  bool bFailed = false;
  const CPlayablePtr spPlayable = FindSavedFromPlayable(strRelease, strName, strVersion, bFailed);
  if (bFailed) return false;
  if (!spPlayable) {
    BW_LOG_ERROR(VELMORA,
                 "Couldn't find playable release=%s name='%s' version='%s' in its release or newest release, even "
                 "looking for a different version.",
                 strRelease.c_str(), strName.c_str(), strVersion.c_str());
    // The parent's pointers are left untouched here, and it is by their being null that the save's
    // end tag knows there is nothing to add.
    return true;
  }
  return MakeSavePlayable(spPlayable);
}

// Name, version, type and create time come from the save element; release, parameters and layers
// come from the playable found. The release is therefore the one that playable belongs to, which
// may be newer than the one the document names.
bool CXMLEltParse_save_playable::MakeSavePlayable(const CPlayablePtr& spPlayable) {
  const CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  const CPlayablePtr spSavePlayable =
      CPlayable::Create(spRelease, CBWString(), m_objSaveArgs.m_strName, CVLVersion(m_objSaveArgs.m_strVersion),
                        CBWString(), m_objSaveArgs.m_eType);
  if (BW_CREATE_FAILED(spSavePlayable)) return false;
  // An absent or empty create time is accepted and leaves the new playable's time as it is; one
  // that SetCreateTime rejects refuses the document.
  if (!m_objSaveArgs.m_strCreateTime.empty() && !spSavePlayable->SetCreateTime(m_objSaveArgs.m_strCreateTime)) {
    CContentDocReader::LogIsInvalidValue(m_objSaveArgs.m_strCreateTime, CXMLEltParse_save::STR_ATTR_CREATE_TIME,
                                         CXMLEltParse_save::STR_ELT_NAME);
    return false;
  }
  if (BW_CALL_FAILED(spSavePlayable->SetSavedFromPlayable(spPlayable))) return false;
  // A starting value: a params element later in the document replaces it.
  if (BW_CALL_FAILED(spSavePlayable->SetParameters(spPlayable->GetParameters()))) return false;
  // The save's layer must be added before the others, because the product writer takes the first
  // layer of a playable with its own document to be its save layer. A save in folder slot1 of a
  // playable with layers A and B gets SaveLayer-slot1, A, B.
  if (BW_CALL_FAILED(spSavePlayable->AddLayer(m_objSaveArgs.m_spLayer))) return false;
  for (const CNamedLayerPtr& spNamedLayer : spPlayable->GetLayers()) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    if (BW_CALL_FAILED(spSavePlayable->AddLayer(spNamedLayer))) return false;
  }
  // Handed to the parent only after every step has succeeded, and both together, so the parent
  // never sees a half-built playable or one without its release.
  m_rSpPlayable = spSavePlayable;
  m_rSpRelease = spRelease;
  return true;
}

// Nothing is left to do: the work is done at the start tag because the params, name and
// description elements that follow need the save playable.
bool CXMLEltParse_save_playable::HandleEnd() { return true; }

// ---- <params> ----

CXMLElementParserPtr CXMLEltParse_save_params::Create(const CXMLElementParserPtr& spParentParser,
                                                      const CProductPtr& spProduct,
                                                      const CPlayablePtr& spSavePlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  if (BW_IS_NULL_ARG(spSavePlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_save_params>(spParentParser, spProduct, spSavePlayable);
}

CXMLEltParse_save_params::CXMLEltParse_save_params(const CXMLElementParserPtr& spParentParser,
                                                   const CProductPtr& spProduct, const CPlayablePtr& spSavePlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct), m_spSavePlayable(spSavePlayable) {}

bool CXMLEltParse_save_params::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spSavePlayable)) return false;
  return CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {});
}

bool CXMLEltParse_save_params::HandleCharData(const CBWString& rStrCharData) {
  // Appends because a parser may deliver one text in several pieces, for instance a=1, & and b=2
  // around an entity. The string is complete only at the end tag.
  m_strParams.append(rStrCharData);
  return true;
}

bool CXMLEltParse_save_params::HandleEnd() {
  if (BW_IS_NULL(m_spSavePlayable)) return false;
  // White space counts as text here and is passed on untrimmed.
  if (m_strParams.empty()) {
    BW_LOG_ERROR(VELMORA, "Playable has %s tag but contains no params text.", STR_ELT_NAME.c_str());
    return false;
  }
  if (BW_CALL_FAILED(m_spSavePlayable->SetParameters(m_strParams))) return false;
  // With parameters of its own the save runs as itself, not through its saved-from playable.
  m_spSavePlayable->ClearClientPlayable();
  return true;
}
