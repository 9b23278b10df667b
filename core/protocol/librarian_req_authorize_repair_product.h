// CLibrarianReq_AuthorizeRepairProduct: the petition request "AuthorizeRepairProduct". Repairs the installed product.
// JSON after "type": "product" (a string), then the connect data's keys. The token is never written.
#pragma once

#include <memory>

#include "core/protocol/librarian_req_product_petition.h"

class CLibrarianReq_AuthorizeRepairProduct;
using CLibrarianReq_AuthorizeRepairProductPtr = std::shared_ptr<CLibrarianReq_AuthorizeRepairProduct>;

class CLibrarianReq_AuthorizeRepairProduct : public CLibrarianReq_ProductPetition {
 public:
  CLibrarianReq_AuthorizeRepairProduct() = default;
  CLibrarianReq_AuthorizeRepairProduct(const CBWString& rStrProduct, const CCWConnectData& rCWConnectData)
      : CLibrarianReq_ProductPetition(rStrProduct, rCWConnectData) {}

  // The registry factory: an empty product name and default connect data.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_AuthorizeRepairProductPtr Create(const CBWString& rStrProduct,
                                                        const CCWConnectData& rCWConnectData);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AuthorizeRepairProduct;
