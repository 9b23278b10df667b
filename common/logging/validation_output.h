// CValidationOutput: collects the errors found while content is validated.
// Owned by one validating caller at a time.
#pragma once

#include <vector>

#include "common/text/bw_string.h"

class CValidationOutput {
 public:
  // Appends the text and marks the output invalid; always true.
  bool AddError(const CBWString& strError);
  bool IsValid() const { return m_bValid; }
  const std::vector<CBWString>& GetErrors() const { return m_vecErrors; }

 private:
  bool m_bValid = true;
  std::vector<CBWString> m_vecErrors;
};
