// CLibrarianRes_OK: the "OK" answer: the librarian did what was asked (and, for Quit, will quit). Its JSON form is
// "type" alone.
#pragma once

#include <memory>

#include "core/protocol/librarian_response.h"

class CLibrarianRes_OK : public CLibrarianResponse {
 public:
  // The registry factory.
  static CLibrarianResponsePtr Create();
  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_OK;
