#include "core/protocol/librarian_response_type.h"

const std::vector<CLibrarianResponseType*>& CLibrarianResponseType::AllTypes() {
  static const std::vector<CLibrarianResponseType*> s_vecTypes = {};
  return s_vecTypes;
}

bool CLibrarianResponseType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
