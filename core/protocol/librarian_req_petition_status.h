// CLibrarianReq_PetitionStatus: the request "PetitionStatus": the current change-plan
// status of the petition of the token. JSON after "type": "token" (a number). The status
// that the answer brings is kept in m_objStatus on the asking side and never sent.
#pragma once

#include <cstdint>
#include <memory>

#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_request.h"

class CLibrarianReq_PetitionStatus;
using CLibrarianReq_PetitionStatusPtr = std::shared_ptr<CLibrarianReq_PetitionStatus>;

class CLibrarianReq_PetitionStatus : public CLibrarianRequest {
 public:
  static constexpr const char* SZ_TOKEN = "token";

  explicit CLibrarianReq_PetitionStatus(int32_t nPetitionToken = -1) : m_nPetitionToken(nPetitionToken) {}

  // The registry factory: token -1, a default status.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_PetitionStatusPtr Create(int32_t nPetitionToken);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // A ChangePlanStatus answer with a copy of the petition's status; an Error when refused.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // A ChangePlanStatus answer: its status is kept, true. Any other is reported, false.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;

  int32_t m_nPetitionToken;
  CChangePlanStatus m_objStatus;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PetitionStatus;
