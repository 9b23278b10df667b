// Element handlers and steps that the save and mod document readers share: the document
// level that takes the one root element, the localized <name> and <description> of the
// document's playable, the product check of the root element and the document's folder
// as a layer.
//
// Handlers belong to the thread that runs the parse; the playable and product are shared
// with the reader's caller, who must not use them from another thread meanwhile.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"

namespace content_files_internal {

// Document level: accepts only the root element of its document kind.
class CXMLEltParse_DocPlayableRoot : public CXMLElementParser {
 public:
  using CreateRootFunc = CXMLElementParserPtr (*)(const CXMLElementParserPtr& spParentParser,
                                                  const CProductPtr& spProduct);

  static CXMLElementParserPtr Create(const CProductPtr& spProduct, const CBWString& rStrRootName,
                                     CreateRootFunc pfnCreateRoot);
  CXMLEltParse_DocPlayableRoot(const CProductPtr& spProduct, const CBWString& rStrRootName,
                               CreateRootFunc pfnCreateRoot);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CProductPtr m_spProduct;
  CBWString m_strRootName;
  CreateRootFunc m_pfnCreateRoot;
};

// <name locale="..."> and <description locale="...">: the text of the playable for a
// locale, collected until the end tag. A null playable (a save without one) takes nothing.
class CXMLEltParse_playable_localized_text : public CXMLElementParser {
 public:
  static const CBWString STR_ATTR_LOCALE;  // "locale"

  CXMLEltParse_playable_localized_text(const CBWString& rStrEltName, const CXMLElementParserPtr& spParentParser,
                                       const CPlayablePtr& spPlayable);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleCharData(const CBWString& rStrCharData) override;

 protected:
  CPlayablePtr m_spPlayable;  // may be null
  CBWString m_strLocale;
  CBWString m_strText;
};

// <name locale="...">: the playable's name for a locale; must not be empty.
class CXMLEltParse_playable_name : public CXMLEltParse_playable_localized_text {
 public:
  static const CBWString STR_ELT_NAME;  // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_playable_name(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  bool HandleEnd() override;
};

// <description locale="...">: the playable's description for a locale; may be empty.
class CXMLEltParse_playable_description : public CXMLEltParse_playable_localized_text {
 public:
  static const CBWString STR_ELT_NAME;  // "description"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  CXMLEltParse_playable_description(const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable);
  bool HandleEnd() override;
};

// The root element's product attribute must be given and name the product being loaded.
bool CheckProductAttribute(const CBWString& rStrElt, const CBWString& rStrAttr, const CBWString& rStrProduct,
                           const CProductPtr& spProduct);

// The folder of the document being parsed as the layer "<szPrefix><folder name>".
bool MakeDocumentFolderLayer(const CPindleParser* pPindleParser, const char* szPrefix, CNamedLayerPtr& spNamedLayer);

}  // namespace content_files_internal
