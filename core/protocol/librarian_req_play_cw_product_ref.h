// CLibrarianReq_PlayCWProductRef: the petition request "PlayCWProductRef". Holds play locks on the referenced installed
// content, or reports it blocked when content is missing. JSON after "type": the product reference's keys, then the
// connect data's. The token is never written.
#pragma once

#include <memory>

#include "core/protocol/librarian_req_cw_product_ref_petition.h"

class CLibrarianReq_PlayCWProductRef;
using CLibrarianReq_PlayCWProductRefPtr = std::shared_ptr<CLibrarianReq_PlayCWProductRef>;

class CLibrarianReq_PlayCWProductRef : public CLibrarianReq_CWProductRefPetition {
 public:
  CLibrarianReq_PlayCWProductRef() = default;
  CLibrarianReq_PlayCWProductRef(const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData)
      : CLibrarianReq_CWProductRefPetition(rProductRef, rCWConnectData) {}

  // The registry factory: a default reference and connect data.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_PlayCWProductRefPtr Create(const CCWProductRef& rProductRef,
                                                  const CCWConnectData& rCWConnectData);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PlayCWProductRef;
