/*
 * Reads the update descriptor through a chain of element handlers that store what they accept in
 * one CVUDDesc. The document handler yields the <update> handler, which picks a handler by name
 * for each child. A child's HandleStart collects its attributes in local strings, checks them and
 * only then calls the setter. A null handler or a false result is how a refusal travels back.
 * Handlers have to come from their Create functions, because shared_from_this needs an owning
 * shared_ptr.
 */
#include "core/plugin_gateway/vud_xml_parser.h"

#include <initializer_list>
#include <map>

#include "common/logging/log.h"
#include "common/logging/verify.h"

const CBWString CXMLEltParse_update::STR_ELT_NAME("update");
const CBWString CXMLEltParse_update_product::STR_ELT_NAME("product");
const CBWString CXMLEltParse_update_product::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_update_playable::STR_ELT_NAME("playable");
const CBWString CXMLEltParse_update_playable::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_update_playable::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_update_content_warehouse::STR_ELT_NAME("content_warehouse");
const CBWString CXMLEltParse_update_content_warehouse::STR_ATTR_SERVERADDRESS("server");
const CBWString CXMLEltParse_update_content_warehouse::STR_ATTR_SERVERPORT("port");
const CBWString CXMLEltParse_update_pointer::STR_ELT_NAME("pointer");
const CBWString CXMLEltParse_update_pointer::STR_ATTR_VALUE("value");

namespace {

// Takes the listed attributes into values (in list order); any other attribute is
// logged and refused, the first one met ending the walk.
bool TakeAttributes(const AttribMap& mapAttribs, const CBWString& strElement,
                    std::initializer_list<std::pair<const CBWString*, CBWString*>> listTaken) {
  // Attributes are matched by name, so their order in the document does not matter. With only name
  // listed, <product name="A" id="1"> logs id and returns false. A listed attribute may already
  // have been written through its pointer by then, so callers pass local strings and not fields of
  // the description.
  for (const auto& [strName, strValue] : mapAttribs) {
    bool bKnown = false;
    for (const auto& [pStrAttr, pStrOut] : listTaken) {
      if (strName == *pStrAttr) {
        *pStrOut = strValue;
        bKnown = true;
        break;
      }
    }
    if (!bKnown) {
      BW_LOG_ERROR(VELMORA, "Unknown attribute '%s' for element <%s>", strName.c_str(), strElement.c_str());
      return false;
    }
  }
  return true;
}

// An attribute that is present but empty counts as missing, since the string starts empty and
// looks the same in both cases.
bool RequireAttribute(const CBWString& strValue, const CBWString& strElement, const CBWString& strAttr) {
  if (!strValue.empty()) return true;
  BW_LOG_ERROR(VELMORA, "<%s> missing required attribute '%s'.", strElement.c_str(), strAttr.c_str());
  return false;
}

// Shared body of the Create functions of <update> and its children. A null parent or description
// gives a null handler, which the asking HandleChildElement returns as its refusal.
template <class Handler>
CXMLElementParserPtr CreateChild(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(pVUDDesc)) return nullptr;
  return std::make_shared<Handler>(spParentParser, pVUDDesc);
}

}  // namespace

// With a null pVUDDesc the document handler's Create yields null and the base class is given no
// root handler. ParseVUDFile tests for that before it builds a parser.
CVUDXMLParser::CVUDXMLParser(CVUDDesc* pVUDDesc) : CPindleParser(CXMLEltParse_DocVUD::Create(pVUDDesc)) {}

CVUDXMLParser::~CVUDXMLParser() = default;

bool CVUDXMLParser::ParseVUDFile(const CBWString& rStrFilename, CVUDDesc* pVUDDesc) {
  if (BW_IS_NULL_ARG(pVUDDesc)) return false;
  CVUDXMLParser objParser(pVUDDesc);
  // The parser is a local, so pVUDDesc has to stay valid just for the length of this call.
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_DocVUD::Create(CVUDDesc* pVUDDesc) {
  if (BW_IS_NULL_ARG(pVUDDesc)) return nullptr;
  return std::make_shared<CXMLEltParse_DocVUD>(pVUDDesc);
}

CXMLEltParse_DocVUD::CXMLEltParse_DocVUD(CVUDDesc* pVUDDesc) : CXMLElementParser("", nullptr), m_pVUDDesc(pVUDDesc) {}

// This handler stands for the document and is built with an empty element name. It has no tag of
// its own, so a start or end reported to it counts as a failure.
bool CXMLEltParse_DocVUD::HandleStart(AttribMap&) { return false; }
bool CXMLEltParse_DocVUD::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocVUD::HandleChildElement(const CBWString& rStrName) {
  // The child receives the same raw description pointer and a shared reference to this handler as
  // its parent.
  if (rStrName == CXMLEltParse_update::STR_ELT_NAME) return CXMLEltParse_update::Create(shared_from_this(), m_pVUDDesc);
  BW_LOG_ERROR(VELMORA, "<%s> is not a valid top level element", rStrName.c_str());
  return nullptr;
}

CXMLElementParserPtr CXMLEltParse_update::Create(const CXMLElementParserPtr& spParentParser, CVUDDesc* pVUDDesc) {
  return CreateChild<CXMLEltParse_update>(spParentParser, pVUDDesc);
}

CXMLEltParse_update::CXMLEltParse_update(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc)
    : CXMLEltParse_VUDElement(STR_ELT_NAME, spParent, pVUDDesc) {}

bool CXMLEltParse_update::HandleStart(AttribMap& mapAttribs) {
  // The refusal comes at the start tag, before a child is read, so <update version="1"> leaves the
  // description as it was.
  if (mapAttribs.empty()) return true;
  BW_LOG_ERROR(VELMORA, "<%s> does not take any attributes", STR_ELT_NAME.c_str());
  return false;
}

CXMLElementParserPtr CXMLEltParse_update::HandleChildElement(const CBWString& rStrName) {
  // Each matching child gets a new handler, and nothing is remembered between two of them, so
  // order and repetition need no bookkeeping here.
  if (rStrName == CXMLEltParse_update_product::STR_ELT_NAME)
    return CXMLEltParse_update_product::Create(shared_from_this(), m_pVUDDesc);
  if (rStrName == CXMLEltParse_update_playable::STR_ELT_NAME)
    return CXMLEltParse_update_playable::Create(shared_from_this(), m_pVUDDesc);
  if (rStrName == CXMLEltParse_update_content_warehouse::STR_ELT_NAME)
    return CXMLEltParse_update_content_warehouse::Create(shared_from_this(), m_pVUDDesc);
  if (rStrName == CXMLEltParse_update_pointer::STR_ELT_NAME)
    return CXMLEltParse_update_pointer::Create(shared_from_this(), m_pVUDDesc);
  BW_LOG_ERROR(VELMORA, "<%s> is not a valid child of <%s>", rStrName.c_str(), STR_ELT_NAME.c_str());
  return nullptr;
}

CXMLElementParserPtr CXMLEltParse_update_product::Create(const CXMLElementParserPtr& spParentParser,
                                                         CVUDDesc* pVUDDesc) {
  return CreateChild<CXMLEltParse_update_product>(spParentParser, pVUDDesc);
}

CXMLEltParse_update_product::CXMLEltParse_update_product(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc)
    : CXMLEltParse_VUDElement(STR_ELT_NAME, spParent, pVUDDesc) {}

bool CXMLEltParse_update_product::HandleStart(AttribMap& mapAttribs) {
  CBWString strName;
  if (!TakeAttributes(mapAttribs, STR_ELT_NAME, {{&STR_ATTR_NAME, &strName}})) return false;
  if (!RequireAttribute(strName, STR_ELT_NAME, STR_ATTR_NAME)) return false;
  // Reached only after both checks, so a refused <product> leaves an earlier product name in
  // place.
  m_pVUDDesc->SetProductName(strName);
  return true;
}

CXMLElementParserPtr CXMLEltParse_update_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                          CVUDDesc* pVUDDesc) {
  return CreateChild<CXMLEltParse_update_playable>(spParentParser, pVUDDesc);
}

CXMLEltParse_update_playable::CXMLEltParse_update_playable(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc)
    : CXMLEltParse_VUDElement(STR_ELT_NAME, spParent, pVUDDesc) {}

bool CXMLEltParse_update_playable::HandleStart(AttribMap& mapAttribs) {
  CBWString strType;
  CBWString strName;
  if (!TakeAttributes(mapAttribs, STR_ELT_NAME, {{&STR_ATTR_TYPE, &strType}, {&STR_ATTR_NAME, &strName}})) return false;
  // Type is checked before name, so an element that lacks both is logged for type alone.
  if (!RequireAttribute(strType, STR_ELT_NAME, STR_ATTR_TYPE)) return false;
  if (!RequireAttribute(strName, STR_ELT_NAME, STR_ATTR_NAME)) return false;
  // Type goes first, name second. Both parameters are strings, so swapped arguments would compile
  // without complaint.
  m_pVUDDesc->SetPlayable(strType, strName);
  return true;
}

CXMLElementParserPtr CXMLEltParse_update_content_warehouse::Create(const CXMLElementParserPtr& spParentParser,
                                                                   CVUDDesc* pVUDDesc) {
  return CreateChild<CXMLEltParse_update_content_warehouse>(spParentParser, pVUDDesc);
}

CXMLEltParse_update_content_warehouse::CXMLEltParse_update_content_warehouse(const CXMLElementParserPtr& spParent,
                                                                             CVUDDesc* pVUDDesc)
    : CXMLEltParse_VUDElement(STR_ELT_NAME, spParent, pVUDDesc) {}

bool CXMLEltParse_update_content_warehouse::HandleStart(AttribMap& mapAttribs) {
  CBWString strServer;
  CBWString strPort;
  if (!TakeAttributes(mapAttribs, STR_ELT_NAME,
                      {{&STR_ATTR_SERVERADDRESS, &strServer}, {&STR_ATTR_SERVERPORT, &strPort}}))
    return false;
  // The two differ only when exactly one is empty: server="a" without port gives false != true and
  // is refused. An attribute written as port="" counts as absent here too.
  if (strServer.empty() != strPort.empty()) {
    BW_LOG_ERROR(VELMORA, "<%s> requires either both '%s' and '%s' attributes or neither of them.",
                 STR_ELT_NAME.c_str(), STR_ATTR_SERVERADDRESS.c_str(), STR_ATTR_SERVERPORT.c_str());
    return false;
  }
  // With neither attribute given, two empty strings are stored, which also clears a pair set by an
  // earlier element.
  m_pVUDDesc->SetContentWarehouse(strServer, strPort);
  return true;
}

CXMLElementParserPtr CXMLEltParse_update_pointer::Create(const CXMLElementParserPtr& spParentParser,
                                                         CVUDDesc* pVUDDesc) {
  return CreateChild<CXMLEltParse_update_pointer>(spParentParser, pVUDDesc);
}

CXMLEltParse_update_pointer::CXMLEltParse_update_pointer(const CXMLElementParserPtr& spParent, CVUDDesc* pVUDDesc)
    : CXMLEltParse_VUDElement(STR_ELT_NAME, spParent, pVUDDesc) {}

bool CXMLEltParse_update_pointer::HandleStart(AttribMap& mapAttribs) {
  CBWString strValue;
  if (!TakeAttributes(mapAttribs, STR_ELT_NAME, {{&STR_ATTR_VALUE, &strValue}})) return false;
  // Only emptiness is tested; the pointer text itself is stored as it came.
  if (!RequireAttribute(strValue, STR_ELT_NAME, STR_ATTR_VALUE)) return false;
  m_pVUDDesc->SetPointer(strValue);
  return true;
}
