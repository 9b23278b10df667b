// CLibrarianReq_PetitionForget: the request "PetitionForget": the client is done with the
// petition of the token. JSON after "type": "token" (a number). The librarian answers OK,
// also for a token it does not hold.
#pragma once

#include <cstdint>
#include <memory>

#include "core/protocol/librarian_request.h"

class CLibrarianReq_PetitionForget;
using CLibrarianReq_PetitionForgetPtr = std::shared_ptr<CLibrarianReq_PetitionForget>;

class CLibrarianReq_PetitionForget : public CLibrarianRequest {
 public:
  static constexpr const char* SZ_TOKEN = "token";

  explicit CLibrarianReq_PetitionForget(int32_t nPetitionToken = -1) : m_nPetitionToken(nPetitionToken) {}

  // The registry factory: token -1.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_PetitionForgetPtr Create(int32_t nPetitionToken);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // OK once the librarian has forgotten the petition; an Error when it refuses.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // True unless the answer is an Error.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;

  int32_t m_nPetitionToken;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PetitionForget;
