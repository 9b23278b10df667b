/*
 * Reads a pocket document into a description that the caller owns. The parser starts with a
 * document-level handler; a handler that accepts children picks the next handler by element name
 * and passes on the description or one of its parts as a raw pointer. Values are checked and
 * stored when an element starts, so its children can rely on them. The description is also the
 * only record of which elements have been seen: product, playable and options must come in that
 * order, then an optional server, then a client. A failed parse does not undo what was already
 * stored.
 */
#include "core/content_files/pocket_desc_xml_parser.h"

#include <filesystem>

#include "common/conversion/int_text.h"
#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/pocket_content_roots.h"

// Each element name constant serves three ends: the parent compares child names with it, the
// handler passes it to its base class, and the log messages print it. Changing one therefore
// changes the accepted document format, not just a message.
const CBWString CXMLEltParse_pocket::STR_ELT_NAME("pocket");
const CBWString CXMLEltParse_pocket::STR_ATTR_ID("id");
const CBWString CXMLEltParse_pocket_product::STR_ELT_NAME("product");
const CBWString CXMLEltParse_pocket_product::STR_ATTR_FILE("file");
const CBWString CXMLEltParse_pocket_product::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_product::STR_ATTR_RELEASE("release");
const CBWString CXMLEltParse_pocket_playable::STR_ELT_NAME("playable");
const CBWString CXMLEltParse_pocket_playable::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_pocket_playable::STR_ATTR_OWNER("owner");
const CBWString CXMLEltParse_pocket_playable::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_pocket_playable::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_playable::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_pocket_options::STR_ELT_NAME("options");
const CBWString CXMLEltParse_pocket_options::STR_ATTR_LOCALE("locale");
const CBWString CXMLEltParse_pocket_options::STR_ATTR_SERVERADDRESS("server-address");
const CBWString CXMLEltParse_pocket_options::STR_ATTR_SERVERPORT("server-port");
const CBWString CXMLEltParse_pocket_server::STR_ELT_NAME("server");
const CBWString CXMLEltParse_pocket_server_userjoin::STR_ELT_NAME("user-join");
const CBWString CXMLEltParse_pocket_server_userjoin::STR_ATTR_USERID("user-id");
const CBWString CXMLEltParse_pocket_server_userjoin::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_server_setserverattribute::STR_ELT_NAME("set-server-attribute");
const CBWString CXMLEltParse_pocket_server_setserverattribute::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_server_setserverattribute::STR_ATTR_VALUE("value");
const CBWString CXMLEltParse_pocket_server_setuserattribute::STR_ELT_NAME("set-user-attribute");
const CBWString CXMLEltParse_pocket_server_setuserattribute::STR_ATTR_USERID("user-id");
const CBWString CXMLEltParse_pocket_server_setuserattribute::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_server_setuserattribute::STR_ATTR_VALUE("value");
const CBWString CXMLEltParse_pocket_client::STR_ELT_NAME("client");
const CBWString CXMLEltParse_pocket_client::STR_ATTR_USERID("user-id");
const CBWString CXMLEltParse_pocket_client::STR_ATTR_WIDTH("width");
const CBWString CXMLEltParse_pocket_client::STR_ATTR_HEIGHT("height");
const CBWString CXMLEltParse_pocket_client::STR_ATTR_FULLSCREEN("fullscreen");
const CBWString CXMLEltParse_pocket_client::STR_ATTR_REFRESH_RATE("refresh-rate");
const CBWString CXMLEltParse_pocket_client_setclientattribute::STR_ELT_NAME("set-client-attribute");
const CBWString CXMLEltParse_pocket_client_setclientattribute::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_pocket_client_setclientattribute::STR_ATTR_VALUE("value");

namespace {

void LogSecond(const CBWString& strChild, const CBWString& strParent) {
  BW_LOG_ERROR(VELMORA, "Encountered second <%s> inside of <%s>", strChild.c_str(), strParent.c_str());
}

// The needed sibling comes second and the parent third here, while IsChildInOrder takes the parent
// second and the needed sibling third. All three are strings, so the compiler will not notice a
// swap.
void LogBefore(const CBWString& strChild, const CBWString& strNeeded, const CBWString& strParent) {
  BW_LOG_ERROR(VELMORA, "Encountered <%s> before <%s> inside of <%s>", strChild.c_str(), strNeeded.c_str(),
               strParent.c_str());
}

void LogGotInvalidValue(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "Got invalid value '%s' for attribute '%s' of <%s>", strValue.c_str(), strAttr.c_str(),
               strElt.c_str());
}

// A child that must come after strNeeded (when given) and only once.
bool IsChildInOrder(const CBWString& strChild, const CBWString& strParent, const CBWString& strNeeded, bool bNeededSeen,
                    bool bSeenBefore) {
  // Order is tested before repetition. A <playable> that comes first in <pocket> is logged as
  // "Encountered <playable> before <product> inside of <pocket>". A caller with no needed sibling
  // passes true for bNeededSeen, and the empty needed name is then not used.
  if (!bNeededSeen) {
    LogBefore(strChild, strNeeded, strParent);
    return false;
  }
  if (bSeenBefore) {
    LogSecond(strChild, strParent);
    return false;
  }
  return true;
}

// Reads the element's attributes, every one of which must be given, in the order listed.
bool ReadRequiredAttributes(const AttribMap& mapAttribs, const CBWString& strElt,
                            std::initializer_list<CContentDocReader::AttribSlot> slots) {
  // Works in two passes. ReadAttributes first fills the caller's strings through the slot
  // pointers, then each slot is checked in list order, so the first listed attribute that is
  // lacking ends the check. The strings may be partly filled when this returns false, and callers
  // must not use them then.
  if (!CContentDocReader::ReadAttributes(mapAttribs, strElt, slots)) return false;
  for (const CContentDocReader::AttribSlot& slot : slots) {
    if (!CContentDocReader::RequireAttribute(strElt, slot.strName, *slot.pStrValue)) return false;
  }
  return true;
}

// An integer attribute of at least nMin; szCallText names the conversion in the report
// of a text that is no integer.
bool ReadIntAtLeast(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt, int nMin,
                    const char* szCallText, int& nOut) {
  // Two failures are told apart: text that is no integer is reported as a failed call, while a
  // number that is too small is logged with its attribute and element. With nMin 1, "0" for width
  // converts to 0, fails 0 >= 1 and gives "Got invalid value '0' for attribute 'width' of
  // <client>". nOut may already hold the small number by then, so only the return value tells
  // whether it can be used.
  if (!CInt::FromString(strValue, nOut)) {
    BW_REPORT(ReportCallFailed, szCallText);
    return false;
  }
  if (nOut >= nMin) return true;
  LogGotInvalidValue(strValue, strAttr, strElt);
  return false;
}

// Every handler below is made for one description part that its parent hands in.
template <class THandler, class TDesc>
CXMLElementParserPtr MakeHandler(const CXMLElementParserPtr& spParentParser, TDesc* pDesc, const char* szDescArg) {
  // A null result tells the parent's HandleChildElement that no handler could be made. THandler
  // needs a public constructor that takes the parent and the description part, because make_shared
  // calls it from outside the class.
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  // The report uses the name the caller gave, such as "pServerDesc", because pDesc would not tell
  // which description part was null.
  if (pDesc == nullptr) {
    BW_REPORT(ReportIsNullArg, szDescArg);
    return nullptr;
  }
  return std::make_shared<THandler>(spParentParser, pDesc);
}

}  // namespace

// ---- Reader ----

CPocketDescXMLParser::CPocketDescXMLParser(CPocketDesc* pPocketDesc)
    : CPindleParser(CXMLEltParse_DocVPD::Create(pPocketDesc)) {}

// Null is refused before the parser is built, since the document handler could not be created
// without a description. The parser lives only for this call and its handlers keep a plain
// pointer, so the description has to outlive the call but is not owned here. True means that the
// elements met were accepted, not that the description is complete.
bool CPocketDescXMLParser::ParseVPDFile(const CBWString& rStrFilename, CPocketDesc* pPocketDesc) {
  if (BW_IS_NULL_ARG(pPocketDesc)) return false;
  CPocketDescXMLParser objParser(pPocketDesc);
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  return true;
}

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocVPD::Create(CPocketDesc* pPocketDesc) {
  if (BW_IS_NULL_ARG(pPocketDesc)) return nullptr;
  return std::make_shared<CXMLEltParse_DocVPD>(pPocketDesc);
}

// This handler stands for the document as a whole and not for an element, hence the empty name and
// the null parent.
CXMLEltParse_DocVPD::CXMLEltParse_DocVPD(CPocketDesc* pPocketDesc)
    : CXMLElementParser(CBWString(), nullptr), m_pPocketDesc(pPocketDesc) {}

// No element belongs to this handler, so there is nothing to start or end, and a call to either
// method counts as a failure.
bool CXMLEltParse_DocVPD::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocVPD::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocVPD::HandleChildElement(const CBWString& rStrName) {
  // shared_from_this works only while a shared pointer owns the handler. That is why handlers are
  // made through Create and make_shared; one built on the stack would throw here.
  if (rStrName == CXMLEltParse_pocket::STR_ELT_NAME)
    return CXMLEltParse_pocket::Create(shared_from_this(), m_pPocketDesc);
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// ---- <pocket> ----

CXMLElementParserPtr CXMLEltParse_pocket::Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc) {
  // The text is the parameter's name for the null report, so it has to be changed by hand when the
  // parameter is renamed.
  return MakeHandler<CXMLEltParse_pocket>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket::CXMLEltParse_pocket(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

bool CXMLEltParse_pocket::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  CBWString strID;
  // The id is optional: no RequireAttribute call follows, and an absent one is stored as an empty
  // string.
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_ID, &strID}})) return false;
  m_pPocketDesc->SetPocketID(strID);
  return true;
}

// Missing children are the business of whoever uses the description.
bool CXMLEltParse_pocket::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_pocket::HandleChildElement(const CBWString& rStrName) {
  // The handler keeps no flags of its own. What the description already holds decides whether a
  // child comes too early or a second time, so a description that is already filled before parsing
  // would make the first <product> look like a second one.
  if (BW_IS_NULL(m_pPocketDesc)) return nullptr;
  const CPocketDesc& desc = *m_pPocketDesc;
  if (rStrName == CXMLEltParse_pocket_product::STR_ELT_NAME) {
    // <product> has no predecessor, so the order test gets a fixed true and an empty name, and
    // only the repetition test can refuse it.
    if (!IsChildInOrder(rStrName, STR_ELT_NAME, CBWString(), true, !desc.GetProduct().empty())) return nullptr;
    return CXMLEltParse_pocket_product::Create(shared_from_this(), m_pPocketDesc);
  }
  if (rStrName == CXMLEltParse_pocket_playable::STR_ELT_NAME) {
    // A playable reference in the description counts as <playable> seen. The same test is the
    // repetition check here and the order check for <options> below.
    if (!IsChildInOrder(rStrName, STR_ELT_NAME, CXMLEltParse_pocket_product::STR_ELT_NAME, !desc.GetProduct().empty(),
                        desc.GetPlayableRef() != nullptr))
      return nullptr;
    return CXMLEltParse_pocket_playable::Create(shared_from_this(), m_pPocketDesc);
  }
  if (rStrName == CXMLEltParse_pocket_options::STR_ELT_NAME) {
    if (!IsChildInOrder(rStrName, STR_ELT_NAME, CXMLEltParse_pocket_playable::STR_ELT_NAME,
                        desc.GetPlayableRef() != nullptr, desc.HasOptions()))
      return nullptr;
    return CXMLEltParse_pocket_options::Create(shared_from_this(), m_pPocketDesc);
  }
  if (rStrName == CXMLEltParse_pocket_server::STR_ELT_NAME) {
    if (!IsChildInOrder(rStrName, STR_ELT_NAME, CXMLEltParse_pocket_options::STR_ELT_NAME, desc.HasOptions(),
                        desc.GetServerDesc() != nullptr))
      return nullptr;
    // <client> does not need a <server> before it, so the order test alone would let a <server>
    // follow a <client>. This extra test refuses that sequence. It comes after the general checks,
    // so a second <server> after a <client> is logged as a second one.
    if (desc.GetClientDesc() != nullptr) {
      BW_LOG_ERROR(VELMORA, "Enountered <%s> after <%s> inside of <%s>", rStrName.c_str(),
                   CXMLEltParse_pocket_client::STR_ELT_NAME.c_str(), STR_ELT_NAME.c_str());
      return nullptr;
    }
    return CXMLEltParse_pocket_server::Create(shared_from_this(), m_pPocketDesc);
  }
  if (rStrName == CXMLEltParse_pocket_client::STR_ELT_NAME) {
    // The needed sibling is <options> and not <server>, so a document may go from product,
    // playable and options straight to the client.
    if (!IsChildInOrder(rStrName, STR_ELT_NAME, CXMLEltParse_pocket_options::STR_ELT_NAME, desc.HasOptions(),
                        desc.GetClientDesc() != nullptr))
      return nullptr;
    return CXMLEltParse_pocket_client::Create(shared_from_this(), m_pPocketDesc);
  }
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <product> ----

CXMLElementParserPtr CXMLEltParse_pocket_product::Create(const CXMLElementParserPtr& spParentParser,
                                                         CPocketDesc* pPocketDesc) {
  return MakeHandler<CXMLEltParse_pocket_product>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket_product::CXMLEltParse_pocket_product(const CXMLElementParserPtr& spParentParser,
                                                         CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

bool CXMLEltParse_pocket_product::HandleStart(AttribMap& mapAttribs) {
  CPindleParser* pDocParser = GetParser();
  if (BW_IS_NULL(pDocParser)) return false;
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  CBWString strFile;
  CBWString strName;
  CBWString strRelease;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME,
          {{STR_ATTR_FILE, &strFile}, {STR_ATTR_NAME, &strName}, {STR_ATTR_RELEASE, &strRelease}}))
    return false;
  // Only the name is mandatory; file and release may stay empty. The test comes before the path
  // work, so a product without a name fails before its file is looked at.
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (!strFile.empty()) {
    // A separate string is needed for the result. ResolveProductFile takes the file by reference
    // and still reads it after the result has been written, for the log and for rooted paths, so
    // passing strFile for both would overwrite the original text.
    CBWString strResolved;
    if (!ResolveProductFile(strFile, strResolved)) return false;
    strFile = strResolved;
  }
  if (BW_CALL_FAILED(m_pPocketDesc->SetRelease(strFile, strName, strRelease))) return false;
  return true;
}

// Turns the file attribute into the path to store. For a document /data/pockets/a.xml and the file
// "../lib/p.xml", the folder is /data/pockets, the joined path is /data/pockets/../lib/p.xml and
// the normalised one /data/lib/p.xml. That last path goes to CPocketContentRoots::ResolvePath,
// which decides whether it is accepted and supplies the result.
bool CXMLEltParse_pocket_product::ResolveProductFile(const CBWString& strFile, CBWString& strResolved) const {
  // Starts as the text from the document, so this is what gets resolved when the path is rooted,
  // when there is no document folder or when the join fails.
  CBWString strPath = strFile;
  std::filesystem::path pathFile;
  // has_root_path covers more than absolute paths: on Windows, "C:x" and "\x" have a root path
  // although neither is absolute. Such paths are not joined to the document's folder. Text that
  // cannot be converted to a path counts as not rooted.
  const bool bRooted = fs_to_path(strFile, pathFile) && pathFile.has_root_path();
  if (!bRooted) {
    // Relative to the document's folder (nothing for a document that came as text), then
    // relative to the content folders.
    std::filesystem::path pathDoc;
    CBWString strDocDir;
    // A document name without a folder, such as "a.xml", has an empty parent path, so its product
    // file is handled like one from a document that came as text.
    if (fs_to_path(GetFilename(), pathDoc)) strDocDir = fs_to_string(pathDoc.parent_path());
    // Text that came without a file is normalised below the content folders, where a
    // leading ".." cannot be dropped unnoticed.
    if (!strDocDir.empty() && fs_join(strDocDir, strFile, strPath)) strPath = fs_normalize(strPath);
  }
  CBWString strWhy;
  // Rooted and relative paths both have to pass this check, so it must stay ahead of the return
  // for either kind. On refusal the log shows the file as the document wrote it, not the joined
  // path, so that it can be found in the document.
  if (!CPocketContentRoots::ResolvePath(strPath, strResolved, strWhy)) {
    BW_LOG_ERROR(VELMORA, "Refused product file '%s' in <%s>: %s", strFile.c_str(), STR_ELT_NAME.c_str(),
                 strWhy.c_str());
    return false;
  }
  // A rooted path is used as written once it is known to lead inside the content folders.
  if (bRooted) strResolved = strFile;
  return true;
}

// Nothing is left to do at the end, because HandleStart has already stored the values.
bool CXMLEltParse_pocket_product::HandleEnd() { return true; }

// ---- <playable> ----

CXMLElementParserPtr CXMLEltParse_pocket_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                          CPocketDesc* pPocketDesc) {
  return MakeHandler<CXMLEltParse_pocket_playable>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket_playable::CXMLEltParse_pocket_playable(const CXMLElementParserPtr& spParentParser,
                                                           CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

// Accepts two forms of reference: a hash alone, or a name with optional owner, type and version.
// Each form goes to its own SetPlayableRef overload.
bool CXMLEltParse_pocket_playable::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  CBWString strHash;
  CBWString strOwner;
  CBWString strType;
  CBWString strName;
  CBWString strVersion;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_HASH, &strHash},
                                          {STR_ATTR_OWNER, &strOwner},
                                          {STR_ATTR_TYPE, &strType},
                                          {STR_ATTR_NAME, &strName},
                                          {STR_ATTR_VERSION, &strVersion}}))
    return false;
  // One name part beside the hash is enough to refuse the element, so the two forms cannot
  // contradict each other. With hash and version both given, bNameParts is true and the element
  // fails.
  const bool bNameParts = !strOwner.empty() || !strType.empty() || !strName.empty() || !strVersion.empty();
  if (!strHash.empty() && bNameParts) {
    BW_LOG_ERROR(VELMORA, "Attribute '%s' must be given alone in <%s>.", STR_ATTR_HASH.c_str(), STR_ELT_NAME.c_str());
    return false;
  }
  if (strHash.empty()) {
    // PLAYABLE_TYPE_COUNT has two meanings here: any type when the attribute is absent, and
    // unknown text when FromString returns it. The unknown case must therefore be tested inside
    // the branch for a given type; otherwise a misspelt type would pass as any type.
    PlayableType eType = PLAYABLE_TYPE_COUNT;  // absent: any type
    if (!strType.empty()) {
      eType = FromString(strType);
      if (eType == PLAYABLE_TYPE_COUNT) {
        BW_LOG_ERROR(VELMORA, "Invalid value '%s' for attribute '%s' in <%s>.", strType.c_str(), STR_ATTR_TYPE.c_str(),
                     STR_ELT_NAME.c_str());
        return false;
      }
    }
    // Owner, type and version only narrow down a name. An element that gives just an owner gets
    // past the type check and ends in the error below, as does one with no attributes.
    if (!strName.empty()) {
      if (BW_CALL_FAILED(m_pPocketDesc->SetPlayableRef(strOwner, eType, strName, strVersion))) return false;
      return true;
    }
    BW_LOG_ERROR(VELMORA, "<%s> requires at least either attribute '%s' or '%s'.", STR_ELT_NAME.c_str(),
                 STR_ATTR_NAME.c_str(), STR_ATTR_HASH.c_str());
    return false;
  }
  // Only a lone hash gets this far; its text is handed on without a format check here.
  if (BW_CALL_FAILED(m_pPocketDesc->SetPlayableRef(strHash))) return false;
  return true;
}

bool CXMLEltParse_pocket_playable::HandleEnd() { return true; }

// ---- <options> ----

CXMLElementParserPtr CXMLEltParse_pocket_options::Create(const CXMLElementParserPtr& spParentParser,
                                                         CPocketDesc* pPocketDesc) {
  return MakeHandler<CXMLEltParse_pocket_options>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket_options::CXMLEltParse_pocket_options(const CXMLElementParserPtr& spParentParser,
                                                         CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

bool CXMLEltParse_pocket_options::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  CBWString strLocale;
  CBWString strServer;
  CBWString strPort;
  if (!CContentDocReader::ReadAttributes(
          mapAttribs, STR_ELT_NAME,
          {{STR_ATTR_LOCALE, &strLocale}, {STR_ATTR_SERVERADDRESS, &strServer}, {STR_ATTR_SERVERPORT, &strPort}}))
    return false;
  // Compares the two empty states, so both given or both absent passes. An address without a port
  // gives false != true and is refused.
  if (strServer.empty() != strPort.empty()) {
    BW_LOG_ERROR(VELMORA, "<%s> requires either both '%s' and '%s' attributes or neither of them.",
                 STR_ELT_NAME.c_str(), STR_ATTR_SERVERADDRESS.c_str(), STR_ATTR_SERVERPORT.c_str());
    return false;
  }
  // Stays 0 when no port is given. A written "0" is accepted as well, so the port alone does not
  // tell whether a server was named; the address does, since the two come together.
  int nPort = 0;
  if (!strPort.empty() &&
      !ReadIntAtLeast(strPort, STR_ATTR_SERVERPORT, STR_ELT_NAME, 0, "CInt::FromString(strPort, nPort)", nPort))
    return false;
  // The last two arguments have no attribute in <options>, so they are the same for every document
  // read here.
  if (!m_pPocketDesc->SetOptions(strLocale, strServer, nPort, CBWString(), -1)) {
    BW_REPORT(ReportCallFailed, "m_pPocketDesc->SetOptions(strLocale, strServer, nPort)");
    return false;
  }
  return true;
}

bool CXMLEltParse_pocket_options::HandleEnd() { return true; }

// ---- <server> ----

CXMLElementParserPtr CXMLEltParse_pocket_server::Create(const CXMLElementParserPtr& spParentParser,
                                                        CPocketDesc* pPocketDesc) {
  return MakeHandler<CXMLEltParse_pocket_server>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket_server::CXMLEltParse_pocket_server(const CXMLElementParserPtr& spParentParser,
                                                       CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

bool CXMLEltParse_pocket_server::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  // This element has no attributes to read, so instead of using ReadAttributes it refuses a map
  // that is not empty.
  if (!mapAttribs.empty()) {
    BW_LOG_ERROR(VELMORA, "<%s> does not take any attributes", STR_ELT_NAME.c_str());
    return false;
  }
  // The server part must exist before the first child arrives, because the child handlers get a
  // pointer to it. Creating it here also marks <server> as seen for the checks in <pocket>, even
  // if the element turns out to have no children.
  if (BW_CALL_FAILED(m_pPocketDesc->InitServerDesc())) return false;
  return true;
}

bool CXMLEltParse_pocket_server::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_pocket_server::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_pPocketDesc)) return nullptr;
  // A plain pointer is enough for the child handlers because the description shares ownership of
  // the part and outlives the parse. If the part were null, Create would report it and return no
  // handler.
  CPD_Server* pServerDesc = m_pPocketDesc->GetServerDesc().get();
  if (rStrName == CXMLEltParse_pocket_server_userjoin::STR_ELT_NAME)
    return CXMLEltParse_pocket_server_userjoin::Create(shared_from_this(), pServerDesc);
  if (rStrName == CXMLEltParse_pocket_server_setserverattribute::STR_ELT_NAME)
    return CXMLEltParse_pocket_server_setserverattribute::Create(shared_from_this(), pServerDesc);
  if (rStrName == CXMLEltParse_pocket_server_setuserattribute::STR_ELT_NAME)
    return CXMLEltParse_pocket_server_setuserattribute::Create(shared_from_this(), pServerDesc);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <user-join> ----

CXMLElementParserPtr CXMLEltParse_pocket_server_userjoin::Create(const CXMLElementParserPtr& spParentParser,
                                                                 CPD_Server* pServerDesc) {
  return MakeHandler<CXMLEltParse_pocket_server_userjoin>(spParentParser, pServerDesc, "pServerDesc");
}

CXMLEltParse_pocket_server_userjoin::CXMLEltParse_pocket_server_userjoin(const CXMLElementParserPtr& spParentParser,
                                                                         CPD_Server* pServerDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pServerDesc(pServerDesc) {}

bool CXMLEltParse_pocket_server_userjoin::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pServerDesc)) return false;
  CBWString strUserID;
  CBWString strName;
  // Both attributes are checked before a record is made, so a faulty element adds nothing to the
  // list.
  if (!ReadRequiredAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_USERID, &strUserID}, {STR_ATTR_NAME, &strName}}))
    return false;
  // Records are appended as their elements start, so the list keeps document order across all
  // three kinds of server operation. For a join, a server attribute and another join, the tags in
  // the list are 0, 1, 0.
  if (BW_CALL_FAILED(m_pServerDesc->AppendOperation(CPD_ServerOperUserJoin::Create(strUserID, strName)))) return false;
  return true;
}

bool CXMLEltParse_pocket_server_userjoin::HandleEnd() { return true; }

// ---- <set-server-attribute> ----

CXMLElementParserPtr CXMLEltParse_pocket_server_setserverattribute::Create(const CXMLElementParserPtr& spParentParser,
                                                                           CPD_Server* pServerDesc) {
  return MakeHandler<CXMLEltParse_pocket_server_setserverattribute>(spParentParser, pServerDesc, "pServerDesc");
}

CXMLEltParse_pocket_server_setserverattribute::CXMLEltParse_pocket_server_setserverattribute(
    const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pServerDesc(pServerDesc) {}

bool CXMLEltParse_pocket_server_setserverattribute::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pServerDesc)) return false;
  CBWString strName;
  CBWString strValue;
  if (!ReadRequiredAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}, {STR_ATTR_VALUE, &strValue}}))
    return false;
  // Names are not compared with earlier records. Two elements that set the same attribute give two
  // records, in document order.
  if (BW_CALL_FAILED(m_pServerDesc->AppendOperation(CPD_ServerOperSetServerAttr::Create(strName, strValue))))
    return false;
  return true;
}

bool CXMLEltParse_pocket_server_setserverattribute::HandleEnd() { return true; }

// ---- <set-user-attribute> ----

CXMLElementParserPtr CXMLEltParse_pocket_server_setuserattribute::Create(const CXMLElementParserPtr& spParentParser,
                                                                         CPD_Server* pServerDesc) {
  return MakeHandler<CXMLEltParse_pocket_server_setuserattribute>(spParentParser, pServerDesc, "pServerDesc");
}

CXMLEltParse_pocket_server_setuserattribute::CXMLEltParse_pocket_server_setuserattribute(
    const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pServerDesc(pServerDesc) {}

bool CXMLEltParse_pocket_server_setuserattribute::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pServerDesc)) return false;
  CBWString strUserID;
  CBWString strName;
  CBWString strValue;
  // The user id is stored as written and is not matched here against the ids of earlier
  // <user-join> elements.
  if (!ReadRequiredAttributes(mapAttribs, STR_ELT_NAME,
                              {{STR_ATTR_USERID, &strUserID}, {STR_ATTR_NAME, &strName}, {STR_ATTR_VALUE, &strValue}}))
    return false;
  if (BW_CALL_FAILED(m_pServerDesc->AppendOperation(CPD_ServerOperSetUserAttr::Create(strUserID, strName, strValue))))
    return false;
  return true;
}

bool CXMLEltParse_pocket_server_setuserattribute::HandleEnd() { return true; }

// ---- <client> ----

CXMLElementParserPtr CXMLEltParse_pocket_client::Create(const CXMLElementParserPtr& spParentParser,
                                                        CPocketDesc* pPocketDesc) {
  return MakeHandler<CXMLEltParse_pocket_client>(spParentParser, pPocketDesc, "pPocketDesc");
}

CXMLEltParse_pocket_client::CXMLEltParse_pocket_client(const CXMLElementParserPtr& spParentParser,
                                                       CPocketDesc* pPocketDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pPocketDesc(pPocketDesc) {}

// Width, height and fullscreen are mandatory, while user id and refresh rate may be left out. All
// values are checked before InitClientDesc is called, so a faulty element creates no client part.
bool CXMLEltParse_pocket_client::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pPocketDesc)) return false;
  CBWString strUserID;
  CBWString strWidth;
  CBWString strHeight;
  CBWString strFullscreen;
  CBWString strRefreshRate;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_USERID, &strUserID},
                                          {STR_ATTR_WIDTH, &strWidth},
                                          {STR_ATTR_HEIGHT, &strHeight},
                                          {STR_ATTR_FULLSCREEN, &strFullscreen},
                                          {STR_ATTR_REFRESH_RATE, &strRefreshRate}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_WIDTH, strWidth)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_HEIGHT, strHeight)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_FULLSCREEN, strFullscreen)) return false;

  int nWidth = 0;
  // The minimum of 1 refuses an empty window and also protects the later cast: a negative number
  // turned into size_t would become a huge width.
  if (!ReadIntAtLeast(strWidth, STR_ATTR_WIDTH, STR_ELT_NAME, 1, "CInt::FromString(strWidth, nWidth)", nWidth))
    return false;
  int nHeight = 0;
  if (!ReadIntAtLeast(strHeight, STR_ATTR_HEIGHT, STR_ELT_NAME, 1, "CInt::FromString(strHeight, nHeight)", nHeight))
    return false;
  // Only these two spellings are accepted. "True" or "1" is refused and not taken as false, which
  // the comparison below would otherwise do.
  if (strFullscreen != "true" && strFullscreen != "false") {
    LogGotInvalidValue(strFullscreen, STR_ATTR_FULLSCREEN, STR_ELT_NAME);
    return false;
  }
  const bool bFullscreen = strFullscreen == "true";
  // An absent rate keeps the 0 that stands for not given. A written "0" passes the minimum and
  // means the same, while a negative rate is refused before the cast.
  int nRefreshRate = 0;
  if (!strRefreshRate.empty() && !ReadIntAtLeast(strRefreshRate, STR_ATTR_REFRESH_RATE, STR_ELT_NAME, 0,
                                                 "CInt::FromString(strRefreshRate, nRefreshRate)", nRefreshRate))
    return false;
  // The casts keep the values unchanged because the checks above leave no negative numbers. The
  // render parent is null since a document cannot carry a window handle; SetRenderParent can
  // supply one later. The part has to be created here, before <set-client-attribute> children ask
  // for it.
  if (!m_pPocketDesc->InitClientDesc(strUserID, static_cast<size_t>(nWidth), static_cast<size_t>(nHeight), bFullscreen,
                                     static_cast<size_t>(nRefreshRate), nullptr)) {
    BW_REPORT(ReportCallFailed,
              "m_pPocketDesc->InitClientDesc(strUserID, nWidth, nHeight, bFullscreen, nRefreshRate, __null)");
    return false;
  }
  return true;
}

// A <client> without children is accepted; its operation list then stays empty.
bool CXMLEltParse_pocket_client::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_pocket_client::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_pPocketDesc)) return nullptr;
  // The only child allowed here. Its handler gets the client part itself and not the whole
  // description, so it can append operations but cannot reach the server part.
  if (rStrName == CXMLEltParse_pocket_client_setclientattribute::STR_ELT_NAME)
    return CXMLEltParse_pocket_client_setclientattribute::Create(shared_from_this(),
                                                                 m_pPocketDesc->GetClientDesc().get());
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// ---- <set-client-attribute> ----

CXMLElementParserPtr CXMLEltParse_pocket_client_setclientattribute::Create(const CXMLElementParserPtr& spParentParser,
                                                                           CPD_Client* pClientDesc) {
  return MakeHandler<CXMLEltParse_pocket_client_setclientattribute>(spParentParser, pClientDesc, "pClientDesc");
}

CXMLEltParse_pocket_client_setclientattribute::CXMLEltParse_pocket_client_setclientattribute(
    const CXMLElementParserPtr& spParentParser, CPD_Client* pClientDesc)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_pClientDesc(pClientDesc) {}

bool CXMLEltParse_pocket_client_setclientattribute::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_pClientDesc)) return false;
  CBWString strName;
  CBWString strValue;
  if (!ReadRequiredAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}, {STR_ATTR_VALUE, &strValue}}))
    return false;
  // The record goes to the client's own list. Its tag 0 is also the tag of a user join, but the
  // two kinds have separate base types and lists, so they cannot be mixed up.
  if (BW_CALL_FAILED(m_pClientDesc->AppendOperation(CPD_ClientOperSetClientAttr::Create(strName, strValue))))
    return false;
  return true;
}

bool CXMLEltParse_pocket_client_setclientattribute::HandleEnd() { return true; }
