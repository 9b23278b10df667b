// CLibrarianRes_ChangePlanStatus: the answer to a PetitionStatus request: a copy of the
// petition's change-plan status, whose keys stand beside "type" in the one object (and
// never include a proxy password).
#pragma once

#include <memory>

#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_response.h"

class CLibrarianRes_ChangePlanStatus;
using CLibrarianRes_ChangePlanStatusPtr = std::shared_ptr<CLibrarianRes_ChangePlanStatus>;

class CLibrarianRes_ChangePlanStatus : public CLibrarianResponse {
 public:
  CLibrarianRes_ChangePlanStatus() = default;
  explicit CLibrarianRes_ChangePlanStatus(const CChangePlanStatus& rStatus) : m_objStatus(rStatus) {}

  // The registry factory: a default status.
  static CLibrarianResponsePtr Create();
  static CLibrarianRes_ChangePlanStatusPtr Create(const CChangePlanStatus& rStatus);
  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
  bool ToJSON(json::Object& rResponse) const override;
  bool FromJSON(const json::Object& rResponse) override;

  CChangePlanStatus m_objStatus;
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_ChangePlanStatus;
