// CLibrarianRes_No: the "No" answer: the librarian will not quit. Its JSON form is "type" alone.
#pragma once

#include <memory>

#include "core/protocol/librarian_response.h"

class CLibrarianRes_No : public CLibrarianResponse {
 public:
  // The registry factory.
  static CLibrarianResponsePtr Create();
  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_No;
