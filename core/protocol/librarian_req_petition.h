// CLibrarianReq_Petition: the base of the requests that file a petition (long work that the
// librarian runs as a change plan and the client follows by its token).
//
// Used by one thread at a time; a petition request thread may send the same object again
// after UpdateProxyCredentials, and each Petition answer replaces the token.
#pragma once

#include <cstdint>
#include <memory>

#include "core/protocol/librarian_request.h"

class CProxyCredentials;

class CLibrarianReq_Petition : public CLibrarianRequest {
 public:
  // A Petition answer: its token is kept, true. Any other answer: reported, false, the
  // token unchanged.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;
  // Puts new proxy credentials into the request before it is sent again.
  virtual bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) = 0;

  int32_t GetPetitionToken() const { return m_nPetitionToken; }

  // -1 until a Petition answer arrives; never written into the request's JSON.
  int32_t m_nPetitionToken = -1;

 protected:
  CLibrarianReq_Petition() = default;
};

using CLibrarianReq_PetitionPtr = std::shared_ptr<CLibrarianReq_Petition>;
