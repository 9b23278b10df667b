// CLibrarianRes_Petition: the answer to a request that filed a petition, with the token
// under which the client follows it. JSON: "type", "token" (a number).
#pragma once

#include <cstdint>
#include <memory>

#include "core/protocol/librarian_response.h"

class CLibrarianRes_Petition;
using CLibrarianRes_PetitionPtr = std::shared_ptr<CLibrarianRes_Petition>;

class CLibrarianRes_Petition : public CLibrarianResponse {
 public:
  static constexpr const char* SZ_TOKEN = "token";

  explicit CLibrarianRes_Petition(int32_t nToken = -1) : m_nToken(nToken) {}

  // The registry factory: token -1.
  static CLibrarianResponsePtr Create();
  static CLibrarianRes_PetitionPtr Create(int32_t nToken);
  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
  bool ToJSON(json::Object& rResponse) const override;
  bool FromJSON(const json::Object& rResponse) override;

  int32_t m_nToken;
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Petition;
