// CVUDXMLParser: the element reader of the update descriptor document, and its element
// handlers. The document is one <update> (no attributes) holding any number of
// <product name>, <playable type name>, <content_warehouse server port> and
// <pointer value>, in any order; a later element overwrites what an earlier one stored.
// Every rule broken is logged on VELMORA and fails the document.
//
// One thread per parser. The description is not owned; it must outlive the parser.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/plugin_gateway/vud_desc.h"

class CVUDXMLParser : public CPindleParser {
 public:
  explicit CVUDXMLParser(CVUDDesc* pVUDDesc);
  ~CVUDXMLParser() override;

  // Parses the whole file into pVUDDesc (filled as far as the document got, also on failure).
  static bool ParseVUDFile(const CBWString& rStrFilename, CVUDDesc* pVUDDesc);
};

class CXMLEltParse_DocVUD : public CXMLElementParser {
 public:
  static CXMLElementParserPtr Create(CVUDDesc* pVUDDesc);
  explicit CXMLEltParse_DocVUD(CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CVUDDesc* m_pVUDDesc;
};

// The base of the handlers below <update>: they keep the description they fill.
class CXMLEltParse_VUDElement : public CXMLElementParser {
 public:
  CXMLEltParse_VUDElement(const CBWString& strEltName, const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc)
      : CXMLElementParser(strEltName, spParent), m_pVUDDesc(pVUDDesc) {}
  bool HandleEnd() override { return true; }

 protected:
  CVUDDesc* m_pVUDDesc;
};

class CXMLEltParse_update : public CXMLEltParse_VUDElement {
 public:
  static const CBWString STR_ELT_NAME;  // "update"
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc);
  CXMLEltParse_update(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;
};

class CXMLEltParse_update_product : public CXMLEltParse_VUDElement {
 public:
  static const CBWString STR_ELT_NAME;   // "product"
  static const CBWString STR_ATTR_NAME;  // "name"
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc);
  CXMLEltParse_update_product(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
};

class CXMLEltParse_update_playable : public CXMLEltParse_VUDElement {
 public:
  static const CBWString STR_ELT_NAME;   // "playable"
  static const CBWString STR_ATTR_NAME;  // "name"
  static const CBWString STR_ATTR_TYPE;  // "type"
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc);
  CXMLEltParse_update_playable(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
};

class CXMLEltParse_update_content_warehouse : public CXMLEltParse_VUDElement {
 public:
  static const CBWString STR_ELT_NAME;            // "content_warehouse"
  static const CBWString STR_ATTR_SERVERADDRESS;  // "server"
  static const CBWString STR_ATTR_SERVERPORT;     // "port"
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc);
  CXMLEltParse_update_content_warehouse(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
};

class CXMLEltParse_update_pointer : public CXMLEltParse_VUDElement {
 public:
  static const CBWString STR_ELT_NAME;    // "pointer"
  static const CBWString STR_ATTR_VALUE;  // "value"
  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc);
  CXMLEltParse_update_pointer(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
};
