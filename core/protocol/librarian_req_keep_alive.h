// CLibrarianReq_KeepAlive: the request "KeepAlive", which keeps the connection to the
// librarian in use. It carries no keys and is answered OK, with or without a librarian.
#pragma once

#include <memory>

#include "core/protocol/librarian_request.h"

class CLibrarianReq_KeepAlive : public CLibrarianRequest {
 public:
  // The registry factory, and the only maker.
  static CLibrarianRequestPtr Create();
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  // OK, always.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // True for OK; any other answer is reported, false.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_KeepAlive;
