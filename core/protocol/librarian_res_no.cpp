/*
 * Defines the type record, factory and record accessor of the No answer, which carries no data.
 */
#include "core/protocol/librarian_res_no.h"

CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_No("No", &CLibrarianRes_No::Create);

CLibrarianResponsePtr CLibrarianRes_No::Create() { return std::make_shared<CLibrarianRes_No>(); }

const CLibrarianResponseType* CLibrarianRes_No::GetStaticResponseType() { return &LIBRARIAN_RESPONSE_TYPE_No; }
