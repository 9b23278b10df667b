/*
 * Defines the type record, factory and record accessor of the OK answer, which carries no data.
 */
#include "core/protocol/librarian_res_ok.h"

CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_OK("OK", &CLibrarianRes_OK::Create);

CLibrarianResponsePtr CLibrarianRes_OK::Create() { return std::make_shared<CLibrarianRes_OK>(); }

const CLibrarianResponseType* CLibrarianRes_OK::GetStaticResponseType() { return &LIBRARIAN_RESPONSE_TYPE_OK; }
