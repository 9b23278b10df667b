// CPocketDescXMLParser: reads a pocket description document (VPD: pocket with product,
// playable, options, server and client) into a CPocketDesc, one handler per element path.
//
// A reader and its handlers belong to the thread that runs the parse. The caller owns the
// description and keeps it alive during the parse; the handlers hold plain pointers to it
// and to its server and client parts.
#pragma once

#include "common/xml/pindle_parser.h"
#include "common/xml/xml_element_parser.h"
#include "core/content_files/pocket_desc.h"

// The description pointer is all that travels down the tree: the document handler, pocket and its
// parts take a CPocketDesc, while the operations inside server and client take just that part.
class CPocketDescXMLParser : public CPindleParser {
 public:
  explicit CPocketDescXMLParser(CPocketDesc* pPocketDesc);

  static bool ParseVPDFile(const CBWString& rStrFilename, CPocketDesc* pPocketDesc);
};

// Document level: accepts only <pocket>.
class CXMLEltParse_DocVPD : public CXMLElementParser {
 public:
  static CXMLElementParserPtr Create(CPocketDesc* pPocketDesc);
  // Public because std::make_shared cannot call a private constructor. Handlers should still come
  // from Create: a handler has to be owned by a shared pointer before it can be passed as the
  // parent of a child.
  explicit CXMLEltParse_DocVPD(CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  // Document, pocket, server and client override this. The remaining handlers do not, so a child
  // element under one of those is left to the base class.
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CPocketDesc* m_pPocketDesc;
};

// <pocket>: keeps the order product, playable, options, then server before client.
class CXMLEltParse_pocket : public CXMLElementParser {
 public:
  // The writer takes its names from the same constants, so changing one changes both directions at
  // once, while documents already on disk keep the old spelling.
  static const CBWString STR_ELT_NAME;  // "pocket"
  // CPocketDescXMLWriter opens pocket without attributes, so a document it wrote carries no id.
  static const CBWString STR_ATTR_ID;   // "id"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CPocketDesc* m_pPocketDesc;
};

class CXMLEltParse_pocket_product : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;      // "product"
  static const CBWString STR_ATTR_FILE;     // "file"
  // To the writer an empty name means there is no product: the whole element is then left out,
  // file and release included.
  static const CBWString STR_ATTR_NAME;     // "name"
  // Left out on writing when the release turns into an empty string, so a document without it is a
  // normal case.
  static const CBWString STR_ATTR_RELEASE;  // "release"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket_product(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  // The product file resolved against the document and checked against the content folders.
  bool ResolveProductFile(const CBWString& strFile, CBWString& strResolved) const;

  CPocketDesc* m_pPocketDesc;
};

// The writer does not list these attributes itself but has the playable reference fill them in
// through SetPlayableXMLAttrs, so compare that function when a name here changes.
class CXMLEltParse_pocket_playable : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;      // "playable"
  static const CBWString STR_ATTR_HASH;     // "hash"
  static const CBWString STR_ATTR_OWNER;    // "owner"
  static const CBWString STR_ATTR_TYPE;     // "type"
  static const CBWString STR_ATTR_NAME;     // "name"
  static const CBWString STR_ATTR_VERSION;  // "version"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket_playable(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPocketDesc* m_pPocketDesc;
};

// Address and port are two attributes of one setting: the writer splits the stored server address
// and writes both, or neither when it is empty. The locale is independent of them.
class CXMLEltParse_pocket_options : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;            // "options"
  static const CBWString STR_ATTR_LOCALE;         // "locale"
  static const CBWString STR_ATTR_SERVERADDRESS;  // "server-address"
  static const CBWString STR_ATTR_SERVERPORT;     // "server-port"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket_options(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPocketDesc* m_pPocketDesc;
};

// Declares no attributes; its content is the list of operations below it, which the writer puts
// out in the order in which the description stores them.
class CXMLEltParse_pocket_server : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;  // "server"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket_server(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  // Each of the three operation handlers needs a CPD_Server, so the server part of the description
  // has to exist before one can be created.
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CPocketDesc* m_pPocketDesc;
};

class CXMLEltParse_pocket_server_userjoin : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;     // "user-join"
  static const CBWString STR_ATTR_USERID;  // "user-id"
  static const CBWString STR_ATTR_NAME;    // "name"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  CXMLEltParse_pocket_server_userjoin(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  // Points to the server part itself, so that part must not be replaced while the children of
  // server are being read.
  CPD_Server* m_pServerDesc;
};

class CXMLEltParse_pocket_server_setserverattribute : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;    // "set-server-attribute"
  static const CBWString STR_ATTR_NAME;   // "name"
  static const CBWString STR_ATTR_VALUE;  // "value"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  CXMLEltParse_pocket_server_setserverattribute(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPD_Server* m_pServerDesc;
};

class CXMLEltParse_pocket_server_setuserattribute : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;     // "set-user-attribute"
  static const CBWString STR_ATTR_USERID;  // "user-id"
  static const CBWString STR_ATTR_NAME;    // "name"
  static const CBWString STR_ATTR_VALUE;   // "value"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  CXMLEltParse_pocket_server_setuserattribute(const CXMLElementParserPtr& spParentParser, CPD_Server* pServerDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPD_Server* m_pServerDesc;
};

// Has attributes of its own as well as child operations. On writing, width, height and
// refresh-rate are left out when they are 0, while user-id and fullscreen are written in each
// case.
class CXMLEltParse_pocket_client : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;           // "client"
  static const CBWString STR_ATTR_USERID;        // "user-id"
  static const CBWString STR_ATTR_WIDTH;         // "width"
  static const CBWString STR_ATTR_HEIGHT;        // "height"
  static const CBWString STR_ATTR_FULLSCREEN;    // "fullscreen"
  static const CBWString STR_ATTR_REFRESH_RATE;  // "refresh-rate"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  CXMLEltParse_pocket_client(const CXMLElementParserPtr& spParentParser, CPocketDesc* pPocketDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;
  // A new kind of client operation needs a handler reached from here, a type tag in
  // CPD_ClientOperation and a branch in WriteClient, which otherwise ends the list at that record.
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override;

 private:
  CPocketDesc* m_pPocketDesc;
};

class CXMLEltParse_pocket_client_setclientattribute : public CXMLElementParser {
 public:
  static const CBWString STR_ELT_NAME;    // "set-client-attribute"
  static const CBWString STR_ATTR_NAME;   // "name"
  static const CBWString STR_ATTR_VALUE;  // "value"

  static CXMLElementParserPtr Create(const CXMLElementParserPtr& spParentParser, CPD_Client* pClientDesc);
  CXMLEltParse_pocket_client_setclientattribute(const CXMLElementParserPtr& spParentParser, CPD_Client* pClientDesc);
  bool HandleStart(AttribMap& mapAttribs) override;
  bool HandleEnd() override;

 private:
  CPD_Client* m_pClientDesc;
};
