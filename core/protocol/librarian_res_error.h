// CLibrarianRes_Error: the answer to a request that could not be done, with the reason.
// JSON: "type", "message" (a string).
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/protocol/librarian_response.h"

class CLibrarianRes_Error;
using CLibrarianRes_ErrorPtr = std::shared_ptr<CLibrarianRes_Error>;

class CLibrarianRes_Error : public CLibrarianResponse {
 public:
  static constexpr const char* SZ_MESSAGE = "message";

  CLibrarianRes_Error() = default;
  explicit CLibrarianRes_Error(const CBWString& rStrMessage) : m_strMessage(rStrMessage) {}

  // The registry factory: an empty message.
  static CLibrarianResponsePtr Create();
  // The message formatted printf-style (at most 2047 bytes; longer text is cut).
  static CLibrarianRes_ErrorPtr Create(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
  static CLibrarianRes_ErrorPtr Create(const CBWString& rStrMessage);

  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
  bool ToJSON(json::Object& rResponse) const override;
  bool FromJSON(const json::Object& rResponse) override;

  CBWString m_strMessage;
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Error;
