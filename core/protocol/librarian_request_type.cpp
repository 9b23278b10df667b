#include "core/protocol/librarian_request_type.h"

const std::vector<CLibrarianRequestType*>& CLibrarianRequestType::AllTypes() {
  static const std::vector<CLibrarianRequestType*> s_vecTypes = {};
  return s_vecTypes;
}

bool CLibrarianRequestType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
