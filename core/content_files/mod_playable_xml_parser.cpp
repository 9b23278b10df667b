/*
 * Turns mod documents into playables and layers of a product's releases. ParseModsDirectory gives
 * the document of a sub-folder its own reader, whose root handler creates CXMLEltParse_mod for the
 * mod element. That handler's start tag checks the attributes, picks a release and builds the
 * playable. Child handlers then change that same playable through a shared pointer. Only the end
 * tag hands the layer and the playable to the release, so the order start, children, end matters.
 */
#include "core/content_files/mod_playable_xml_parser.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"

// These strings are initialised at run time, and the order across source files is not fixed. Do
// not build a reader or handler from another file's static initialiser, because the constructors
// here read them.
const CBWString CModPlayableXMLParser::STR_MOD_PLAYABLE_FILE_NAME("mod_playable.xml");
const CBWString CXMLEltParse_mod::STR_ELT_NAME("mod");
const CBWString CXMLEltParse_mod::STR_ATTR_PRODUCT("product");
const CBWString CXMLEltParse_mod::STR_ATTR_RELEASE("release");
const CBWString CXMLEltParse_mod::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_mod::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_mod_params::STR_ELT_NAME("parameters");
const CBWString CXMLEltParse_mod_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_mod_layer::STR_ATTR_NAME("name");

// ---- Reader ----

CModPlayableXMLParser::CModPlayableXMLParser(const CProductPtr& spProduct)
    : CPindleParser(content_files_internal::CXMLEltParse_DocPlayableRoot::Create(
          spProduct, CXMLEltParse_mod::STR_ELT_NAME, &CXMLEltParse_mod::Create)) {}

bool CModPlayableXMLParser::ParseModsDirectory(const CBWString& rStrDirectory, const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  // The callback holds spProduct by reference, so it must not be kept beyond this call.
  return content_files_internal::ParseSubFolderDocuments(
      rStrDirectory, STR_MOD_PLAYABLE_FILE_NAME,
      [&spProduct](const CBWString& rStrModPlayable) {
        // A new reader per document keeps the handler state of one mod from reaching the next;
        // what they share is the product.
        CModPlayableXMLParser objParser(spProduct);
        return objParser.ParseFile(rStrModPlayable);
      },
      "objParser.ParseFile(pathModPlayable.file_string())");
}

// ---- <mod> ----

CXMLElementParserPtr CXMLEltParse_mod::Create(const CXMLElementParserPtr& spParentParser,
                                              const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  // The handler must be owned by a shared_ptr, because HandleChildElement passes
  // shared_from_this() to the children as their parent.
  return std::make_shared<CXMLEltParse_mod>(spParentParser, spProduct);
}

CXMLEltParse_mod::CXMLEltParse_mod(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

// The mod folder (the document's folder) becomes the layer "ModLayer-<folder name>".
bool CXMLEltParse_mod::MakeModLayer() {
  return content_files_internal::MakeDocumentFolderLayer(GetParser(), "ModLayer-", m_objModArgs.m_spLayer);
}

// Works from checks to changes: the attributes are read and tested first, then the layer, the
// release and the playable follow. A false return at any step leaves m_spPlayable and m_spRelease
// null, which HandleChildElement and HandleEnd rely on.
bool CXMLEltParse_mod::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strProduct;
  CBWString strRelease;
  CBWString strType;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_PRODUCT, &strProduct},
                                          {STR_ATTR_RELEASE, &strRelease},
                                          {STR_ATTR_TYPE, &strType},
                                          {STR_ATTR_NAME, &m_objModArgs.m_strName}}))
    return false;
  if (!content_files_internal::CheckProductAttribute(STR_ELT_NAME, STR_ATTR_PRODUCT, strProduct, m_spProduct))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_TYPE, strType)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, m_objModArgs.m_strName)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_RELEASE, strRelease)) return false;
  if (!CContentDocReader::ReadPlayableTypeAttribute(strType, STR_ATTR_TYPE, STR_ELT_NAME, m_objModArgs.m_eType))
    return false;
  // Another type is reported but kept: the document says what it is.
  BW_CHECK_FAILED(m_objModArgs.m_eType == PLAYABLE_TYPE_MOD);
  // Must come before the playable is filled below, since AddLayer needs the layer that this call
  // stores in m_objModArgs.
  if (!MakeModLayer()) return false;

  // An unknown release falls back to the newest one. With release="1.2" and a product whose newest
  // release is 1.5, spRelease becomes 1.5, while CPlayable::Create below still gets the version
  // made from "1.2".
  CReleasePtr spRelease = m_spProduct->GetRelease(CVLVersion(strRelease));
  if (!spRelease) {
    spRelease = m_spProduct->GetNewestRelease();
    if (BW_IS_NULL(spRelease)) return false;
    BW_LOG_WARN(VELMORA, "Didn't find release %s for mod file '%s'. Using newest version %s instead.",
                strRelease.c_str(), GetFilename().c_str(), spRelease->GetVersion().ToString().c_str());
  }
  const CPlayablePtr spModPlayable = CPlayable::Create(spRelease, CBWString(), m_objModArgs.m_strName,
                                                       CVLVersion(strRelease), CBWString(), m_objModArgs.m_eType);
  if (BW_CREATE_FAILED(spModPlayable)) return false;
  // The mod folder goes in before any layer element is handled. A mod in folder "winter" that
  // names layers a and b therefore adds ModLayer-winter, then a, then b.
  if (BW_CALL_FAILED(spModPlayable->AddLayer(m_objModArgs.m_spLayer))) return false;
  // Set last, so a non-null playable here is one that already has its mod layer.
  m_spPlayable = spModPlayable;
  m_spRelease = spRelease;
  return true;
}

bool CXMLEltParse_mod::HandleEnd() {
  if (BW_IS_NULL(m_objModArgs.m_spLayer)) return false;
  // A layer alone does not prove that the start tag succeeded: HandleStart makes it before looking
  // up the release. If a later step failed there, nothing is added here and no second error is
  // raised.
  if (!m_spPlayable || !m_spRelease) return true;
  // The layer goes first, so a refused layer also keeps out the playable that uses it. If
  // AddPlayable fails instead, the layer stays in the release.
  if (BW_CALL_FAILED(m_spRelease->AddLayer(m_objModArgs.m_spLayer))) return false;
  if (BW_CALL_FAILED(m_spRelease->AddPlayable(m_spPlayable))) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_mod::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spPlayable)) return nullptr;
  if (rStrName == CXMLEltParse_mod_params::STR_ELT_NAME)
    return CXMLEltParse_mod_params::Create(shared_from_this(), m_spProduct, m_spPlayable);
  // The child gets m_bSkipLayer by reference and writes straight into this handler.
  if (rStrName == CXMLEltParse_mod_layer::STR_ELT_NAME)
    return CXMLEltParse_mod_layer::Create(shared_from_this(), m_spPlayable, m_bSkipLayer);
  if (rStrName == CXMLEltParse_mod_description::STR_ELT_NAME)
    return CXMLEltParse_mod_description::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_mod_name::STR_ELT_NAME)
    return CXMLEltParse_mod_name::Create(shared_from_this(), m_spPlayable);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <parameters> ----

CXMLElementParserPtr CXMLEltParse_mod_params::Create(const CXMLElementParserPtr& spParentParser,
                                                     const CProductPtr& spProduct, const CPlayablePtr& spModPlayable) {
  // The playable is not tested here; HandleEnd does that before using it.
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_mod_params>(spParentParser, spProduct, spModPlayable);
}

CXMLEltParse_mod_params::CXMLEltParse_mod_params(const CXMLElementParserPtr& spParentParser,
                                                 const CProductPtr& spProduct, const CPlayablePtr& spModPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct), m_spModPlayable(spModPlayable) {}

bool CXMLEltParse_mod_params::HandleStart(AttribMap& mapAttribs) {
  return CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {});
}

bool CXMLEltParse_mod_params::HandleCharData(const CBWString& rStrCharData) {
  // Appends, so text delivered in several calls is joined: "-a " followed by "-b" gives "-a -b".
  // Assigning would keep just the last piece.
  m_strParams.append(rStrCharData);
  return true;
}

bool CXMLEltParse_mod_params::HandleEnd() {
  if (BW_IS_NULL(m_spModPlayable)) return false;
  // Nothing is trimmed, so collected text made up of blanks counts as parameters.
  if (m_strParams.empty()) {
    BW_LOG_ERROR(VELMORA, "Playable has %s tag but contains no params text.", STR_ELT_NAME.c_str());
    return false;
  }
  // Waits for the end tag because only then is the text whole.
  if (BW_CALL_FAILED(m_spModPlayable->SetParameters(m_strParams))) return false;
  return true;
}

// ---- <layer> ----

CXMLElementParserPtr CXMLEltParse_mod_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                    const CPlayablePtr& spPlayable, bool& rbSkipLayer) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_mod_layer>(spParentParser, spPlayable, rbSkipLayer);
}

CXMLEltParse_mod_layer::CXMLEltParse_mod_layer(const CXMLElementParserPtr& spParentParser,
                                               const CPlayablePtr& spPlayable, bool& rbSkipLayer)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable), m_rbSkipLayer(rbSkipLayer) {}

bool CXMLEltParse_mod_layer::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  // Names are looked up in the release the playable was built on, so after a fallback from 1.2 to
  // 1.5 they must exist in 1.5. This mod's own layer joins the release at the mod's end tag and is
  // not there yet.
  const CReleasePtr spRelease = m_spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  CBWString strName;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  const CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayer(strName);
  if (BW_IS_NULL(spNamedLayer)) {
    // Only this layer is dropped: the mod still plays with the layers it could find.
    BW_LOG_ERROR(VELMORA, "Couldn't resolve layer '%s'", strName.c_str());
    m_rbSkipLayer = true;
    return true;
  }
  // Unlike an unknown name, a layer that was found but cannot be added fails the element.
  if (BW_CALL_FAILED(m_spPlayable->AddLayer(spNamedLayer))) return false;
  return true;
}

bool CXMLEltParse_mod_layer::HandleEnd() { return true; }
