// CLibrarianReq_CWProductRefPetition: what the petitions about warehouse content share: the
// product reference and the warehouse connect data, written after "type" in that order.
// The concrete types differ in their "type" and in the engine operation they file.
//
// Used by one thread at a time, like every request.
#pragma once

#include "core/model/cw_product_ref.h"
#include "core/protocol/librarian_req_petition.h"
#include "core/warehouse/cw_connect_data.h"

class CLibrarianReq_CWProductRefPetition : public CLibrarianReq_Petition {
 public:
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // Replaces the proxy credentials inside the connect data; true.
  bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) override;

  CCWProductRef m_objProductRef;
  CCWConnectData m_objConnectData;

 protected:
  CLibrarianReq_CWProductRefPetition() = default;
  CLibrarianReq_CWProductRefPetition(const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData)
      : m_objProductRef(rProductRef), m_objConnectData(rCWConnectData) {}
};
