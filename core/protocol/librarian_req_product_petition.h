// CLibrarianReq_ProductPetition: what the petitions about an installed product share: the
// product's name ("product") and the warehouse connect data, written after "type" in that
// order. The concrete types differ in their "type" and in the engine operation they file.
//
// Used by one thread at a time, like every request.
#pragma once

#include "common/text/bw_string.h"
#include "core/protocol/librarian_req_petition.h"
#include "core/warehouse/cw_connect_data.h"

class CLibrarianReq_ProductPetition : public CLibrarianReq_Petition {
 public:
  static constexpr const char* SZ_PRODUCT = "product";

  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // Replaces the proxy credentials inside the connect data; true.
  bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) override;

  CBWString m_strProduct;
  CCWConnectData m_objConnectData;

 protected:
  CLibrarianReq_ProductPetition() = default;
  CLibrarianReq_ProductPetition(const CBWString& rStrProduct, const CCWConnectData& rCWConnectData)
      : m_strProduct(rStrProduct), m_objConnectData(rCWConnectData) {}
};
