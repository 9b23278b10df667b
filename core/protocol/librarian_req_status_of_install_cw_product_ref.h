// CLibrarianReq_StatusOfInstallCWProductRef: the petition request "StatusOfInstallCWProductRef". Works out what
// installing the referenced content would change and cost (the plan stops ready to start). JSON after "type": the
// product reference's keys, then the connect data's. The token is never written.
#pragma once

#include <memory>

#include "core/protocol/librarian_req_cw_product_ref_petition.h"

class CLibrarianReq_StatusOfInstallCWProductRef;
using CLibrarianReq_StatusOfInstallCWProductRefPtr = std::shared_ptr<CLibrarianReq_StatusOfInstallCWProductRef>;

class CLibrarianReq_StatusOfInstallCWProductRef : public CLibrarianReq_CWProductRefPetition {
 public:
  CLibrarianReq_StatusOfInstallCWProductRef() = default;
  CLibrarianReq_StatusOfInstallCWProductRef(const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData)
      : CLibrarianReq_CWProductRefPetition(rProductRef, rCWConnectData) {}

  // The registry factory: a default reference and connect data.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_StatusOfInstallCWProductRefPtr Create(const CCWProductRef& rProductRef,
                                                             const CCWConnectData& rCWConnectData);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_StatusOfInstallCWProductRef;
