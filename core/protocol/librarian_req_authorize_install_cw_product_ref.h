// CLibrarianReq_AuthorizeInstallCWProductRef: the petition request
// "AuthorizeInstallCWProductRef": install or update the referenced content.
// JSON after "type": the product reference's keys, the connect data's keys, then
// "force_update" (a boolean). The token is never written.
#pragma once

#include <memory>

#include "core/protocol/librarian_req_cw_product_ref_petition.h"

class CLibrarianReq_AuthorizeInstallCWProductRef;
using CLibrarianReq_AuthorizeInstallCWProductRefPtr = std::shared_ptr<CLibrarianReq_AuthorizeInstallCWProductRef>;

class CLibrarianReq_AuthorizeInstallCWProductRef : public CLibrarianReq_CWProductRefPetition {
 public:
  static constexpr const char* SZ_FORCE_UPDATE = "force_update";

  CLibrarianReq_AuthorizeInstallCWProductRef() = default;
  CLibrarianReq_AuthorizeInstallCWProductRef(const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData,
                                             bool bForceUpdate)
      : CLibrarianReq_CWProductRefPetition(rProductRef, rCWConnectData), m_bForceUpdate(bForceUpdate) {}

  // The registry factory: a default reference and connect data, no forced update.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_AuthorizeInstallCWProductRefPtr Create(const CCWProductRef& rProductRef,
                                                              const CCWConnectData& rCWConnectData, bool bForceUpdate);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;

  bool m_bForceUpdate = false;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AuthorizeInstallCWProductRef;
