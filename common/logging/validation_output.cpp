/*
 * Keeps the error texts in the order they were added.
 */
#include "common/logging/validation_output.h"

bool CValidationOutput::AddError(const CBWString& strError) {
  m_vecErrors.push_back(strError);
  m_bValid = false;
  return true;
}
