/*
 * Handles the parts that playable documents have in common. The document level passes the expected
 * root element to a creator function supplied by the caller, and refuses other names. For
 * localized text, the start tag supplies the locale, character data is gathered in m_strText, and
 * the end tag hands both to the playable. Two free functions serve the root elements: one compares
 * the product attribute with the product being loaded, the other makes a named layer from the
 * document's folder.
 */
#include "core/content_files/internal/playable_doc_element_parsers.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/model/layer.h"

namespace content_files_internal {

const CBWString CXMLEltParse_playable_localized_text::STR_ATTR_LOCALE("locale");
const CBWString CXMLEltParse_playable_name::STR_ELT_NAME("name");
const CBWString CXMLEltParse_playable_description::STR_ELT_NAME("description");

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocPlayableRoot::Create(const CProductPtr& spProduct, const CBWString& rStrRootName,
                                                          CreateRootFunc pfnCreateRoot) {
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  // HandleChildElement calls this pointer without testing it, so a null one has to be stopped
  // here.
  if (BW_IS_NULL_ARG(pfnCreateRoot)) return nullptr;
  return std::make_shared<CXMLEltParse_DocPlayableRoot>(spProduct, rStrRootName, pfnCreateRoot);
}

// The document level stands above the root element, so it has neither an element name nor a
// parent.
CXMLEltParse_DocPlayableRoot::CXMLEltParse_DocPlayableRoot(const CProductPtr& spProduct, const CBWString& rStrRootName,
                                                           CreateRootFunc pfnCreateRoot)
    : CXMLElementParser(CBWString(), nullptr),
      m_spProduct(spProduct),
      m_strRootName(rStrRootName),
      m_pfnCreateRoot(pfnCreateRoot) {}

// There is no tag at this level, so a start or end call is refused.
bool CXMLEltParse_DocPlayableRoot::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocPlayableRoot::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocPlayableRoot::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  // shared_from_this needs the handler to be owned by a shared pointer, which Create provides
  // through make_shared.
  if (rStrName == m_strRootName) return m_pfnCreateRoot(shared_from_this(), m_spProduct);
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// ---- <name> and <description> ----
// The failed-call reports keep the texts the mod and save readers have always given.

CXMLEltParse_playable_localized_text::CXMLEltParse_playable_localized_text(const CBWString& rStrEltName,
                                                                           const CXMLElementParserPtr& spParentParser,
                                                                           const CPlayablePtr& spPlayable)
    : CXMLElementParser(rStrEltName, spParentParser), m_spPlayable(spPlayable) {}

// Once this succeeds m_strLocale is not empty, and HandleEnd in the derived classes uses it
// without a further test.
bool CXMLEltParse_playable_localized_text::HandleStart(AttribMap& mapAttribs) {
  const CBWString& strElt = GetEltName();
  if (!CContentDocReader::ReadAttributes(mapAttribs, strElt, {{STR_ATTR_LOCALE, &m_strLocale}})) return false;
  return CContentDocReader::RequireAttribute(strElt, STR_ATTR_LOCALE, m_strLocale);
}

bool CXMLEltParse_playable_localized_text::HandleCharData(const CBWString& rStrCharData) {
  // Appends rather than assigns, so text delivered in pieces is joined: "Blue " and then "Sky"
  // gives "Blue Sky". Nothing is trimmed here.
  m_strText.append(rStrCharData);
  return true;
}

CXMLElementParserPtr CXMLEltParse_playable_name::Create(const CXMLElementParserPtr& spParentParser,
                                                        const CPlayablePtr& spPlayable) {
  // Only the parent is required; a null playable is let through and dealt with in HandleEnd.
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_playable_name>(spParentParser, spPlayable);
}

CXMLEltParse_playable_name::CXMLEltParse_playable_name(const CXMLElementParserPtr& spParentParser,
                                                       const CPlayablePtr& spPlayable)
    : CXMLEltParse_playable_localized_text(STR_ELT_NAME, spParentParser, spPlayable) {}

bool CXMLEltParse_playable_name::HandleEnd() {
  // Tested before the playable, so an empty name is refused even when there is no playable to
  // receive it.
  if (m_strText.empty()) {
    BW_LOG_ERROR(VELMORA, "Playable has %s tag but contains no name text.", STR_ELT_NAME.c_str());
    return false;
  }
  if (!m_spPlayable) return true;
  if (m_spPlayable->AddLocalizedName(m_strLocale, m_strText)) return true;
  // The text is fixed, which is why it says m_strName although the call passes m_strText.
  BW_REPORT(ReportCallFailed, "m_spPlayable->AddLocalizedName(m_strLocale, m_strName)");
  return false;
}

CXMLElementParserPtr CXMLEltParse_playable_description::Create(const CXMLElementParserPtr& spParentParser,
                                                               const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  return std::make_shared<CXMLEltParse_playable_description>(spParentParser, spPlayable);
}

CXMLEltParse_playable_description::CXMLEltParse_playable_description(const CXMLElementParserPtr& spParentParser,
                                                                     const CPlayablePtr& spPlayable)
    : CXMLEltParse_playable_localized_text(STR_ELT_NAME, spParentParser, spPlayable) {}

// Unlike a name, an empty description goes on to the playable as it is. Without a playable the
// text is dropped and the element still succeeds.
bool CXMLEltParse_playable_description::HandleEnd() {
  if (!m_spPlayable) return true;
  if (m_spPlayable->AddLocalizedDescription(m_strLocale, m_strText)) return true;
  BW_REPORT(ReportCallFailed, "m_spPlayable->AddLocalizedDescription(m_strLocale, m_strDescription)");
  return false;
}

// ---- Shared steps of the root elements ----

bool CheckProductAttribute(const CBWString& rStrElt, const CBWString& rStrAttr, const CBWString& rStrProduct,
                           const CProductPtr& spProduct) {
  // The product is tested first because its name is needed for both the comparison and the
  // message. A missing attribute gets its own message, apart from the one for a wrong product.
  if (BW_IS_NULL_ARG(spProduct)) return false;
  if (!CContentDocReader::RequireAttribute(rStrElt, rStrAttr, rStrProduct)) return false;
  if (rStrProduct == spProduct->GetName()) return true;
  BW_LOG_ERROR(VELMORA, "<%s> had product '%s'.  Expected '%s'", rStrElt.c_str(), rStrProduct.c_str(),
               spProduct->GetName().c_str());
  return false;
}

// The layer's directory is the document's parent folder, and its name is the prefix plus that
// folder's last part: with prefix "x_", "/data/blue/doc.xml" gives directory "/data/blue" and name
// "x_blue". szPrefix must not be null.
bool MakeDocumentFolderLayer(const CPindleParser* pPindleParser, const char* szPrefix, CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL(pPindleParser)) return false;
  std::filesystem::path pathDocument;
  if (!fs_to_path(pPindleParser->GetFilename(), pathDocument)) return false;
  // The file name should include its folder, since parent_path of a bare name such as "doc.xml" is
  // empty.
  const std::filesystem::path pathFolder = pathDocument.parent_path();
  const CLayerPtr spLayer = CLayer::CreateFromExplicitDir(fs_to_string(pathFolder), CBWString(), 0);
  if (BW_CREATE_FAILED(spLayer)) return false;
  // The output is first assigned here, so the earlier failures leave the caller's pointer as it
  // was.
  spNamedLayer = CNamedLayer::Create(szPrefix + fs_to_string(pathFolder.filename()), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  return true;
}

}  // namespace content_files_internal
