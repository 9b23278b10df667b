// CPocketDesc: what one running game (a pocket) runs and how it starts: the product (its
// product file, name and release), the playable, the options (locale and game-server
// address), and optional server and client parts with their operations.
//
// Filled once by one thread in document order, then only read (the game client alone
// writes the client part's window values). Counted: held by CPocketDescPtr; the last
// reference deletes it and with it its share of the server and client parts.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>

#include "common/text/bw_string.h"
#include "common/util/ref_object.h"
#include "core/content_files/pocket_desc_parts.h"
#include "core/model/playable_ref.h"
#include "core/model/playable_type.h"
#include "core/model/vl_version.h"

class CPocketDesc;
using CPocketDescPtr = boost::intrusive_ptr<CPocketDesc>;

class CPocketDesc : public CRefObject {
 public:
  // A new empty description holding one reference.
  static CPocketDescPtr Create();

  // An empty product file means the product file of that product under the system
  // content folder; an empty release text means the newest release.
  bool SetRelease(const CBWString& rStrProductFile, const CBWString& rStrProduct, const CBWString& rStrRelease);
  // The playable reference is set once, by hash or by name; set the release first.
  bool SetPlayableRef(const CBWString& rStrHash);
  bool SetPlayableRef(const CBWString& rStrOwner, PlayableType eType, const CBWString& rStrName,
                      const CBWString& rStrVersion);
  // Addresses are kept as "host:port"; an empty address or a negative port leaves both
  // empty. A negative listen port means the server port. Always true.
  bool SetOptions(const CBWString& rStrLocale, const CBWString& rStrServerAddress, int nServerPort,
                  const CBWString& rStrListenAddress = CBWString::STR_EMPTY, int nListenPort = -1);
  // Splits the server address (not the listen address) at its last ':'; an empty server
  // address gives an empty address and -1.
  bool GetListenAddressAndPort(CBWString& rStrAddress, int& rnPort) const;
  // Needs the options; a server part must come before any client part.
  bool InitServerDesc();
  // Needs the options; with or without a server part.
  bool InitClientDesc(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen, size_t nRefreshRate,
                      void* pvRenderParent);
  void SetPocketID(const CBWString& rStrPocketID) { m_strPocketID = rStrPocketID; }

  const CBWString& GetProductFile() const { return m_strProductFile; }
  const CBWString& GetProduct() const { return m_strProduct; }
  const CVLVersion& GetRelease() const { return m_objRelease; }
  const CPlayableRefPtr& GetPlayableRef() const { return m_spPlayableRef; }
  bool HasOptions() const { return m_bHasOptions; }
  const CBWString& GetLocale() const { return m_strLocale; }
  const CBWString& GetServerAddress() const { return m_strServerAddress; }
  const CBWString& GetListenAddress() const { return m_strListenAddress; }
  const CPD_ServerPtr& GetServerDesc() const { return m_spServerDesc; }
  const CPD_ClientPtr& GetClientDesc() const { return m_spClientDesc; }
  const CBWString& GetPocketID() const { return m_strPocketID; }
  // One more layer folder for the pocket. No setter: every path a description names must
  // be checked against the content folders, and nothing in the system needs to set it.
  const CBWString& GetExtraLayerPath() const { return m_strExtraLayerPath; }

 private:
  CPocketDesc() = default;

  CBWString m_strProductFile;
  CBWString m_strProduct;
  CVLVersion m_objRelease;
  CPlayableRefPtr m_spPlayableRef;
  bool m_bHasOptions = false;
  CBWString m_strLocale;
  CBWString m_strServerAddress;
  CBWString m_strListenAddress;
  CPD_ServerPtr m_spServerDesc;
  CPD_ClientPtr m_spClientDesc;
  CBWString m_strPocketID;
  CBWString m_strExtraLayerPath;
};
