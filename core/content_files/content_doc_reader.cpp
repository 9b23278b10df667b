/*
 * Gives document handlers one way to check attributes, convert their values and word the refusals.
 * A handler first lets ReadAttributes copy values into its own strings, then asks RequireAttribute
 * for those it cannot do without, and finally converts the text to a number or playable type. The
 * class keeps no state, and a false result means that the element should be refused.
 */
#include "core/content_files/content_doc_reader.h"

#include <charconv>

#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

// The log helpers only write the message; the caller must still return the refusal itself.
void CContentDocReader::LogNotValidChild(const CBWString& strChild, const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "<%s> is not a valid child of <%s>", strChild.c_str(), strElt.c_str());
}

void CContentDocReader::LogNotValidTopLevel(const CBWString& strName) {
  BW_LOG_ERROR(VELMORA, "<%s> is not a valid top level element", strName.c_str());
}

void CContentDocReader::LogUnknownAttribute(const CBWString& strAttr, const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "Unknown attribute '%s' for element <%s>", strAttr.c_str(), strElt.c_str());
}

void CContentDocReader::LogTakesNoAttributes(const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "Element '%s' takes no attributes", strElt.c_str());
}

void CContentDocReader::LogMissingAttribute(const CBWString& strElt, const CBWString& strAttr) {
  BW_LOG_ERROR(VELMORA, "<%s> missing required attribute '%s'.", strElt.c_str(), strAttr.c_str());
}

void CContentDocReader::LogInvalidValue(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "Invalid value '%s' for attribute '%s' in <%s>", strValue.c_str(), strAttr.c_str(),
               strElt.c_str());
}

void CContentDocReader::LogIsInvalidValue(const CBWString& strValue, const CBWString& strAttr,
                                          const CBWString& strElt) {
  BW_LOG_ERROR(VELMORA, "'%s' is an invalid value for attribute '%s' in <%s>", strValue.c_str(), strAttr.c_str(),
               strElt.c_str());
}

// The slot of an absent attribute is left untouched, so callers pass empty strings and can test
// them afterwards. Slots filled before an unknown name turns up stay filled.
bool CContentDocReader::ReadAttributes(const AttribMap& mapAttribs, const CBWString& strElt,
                                       std::initializer_list<AttribSlot> slots) {
  for (const auto& [strName, strValue] : mapAttribs) {
    bool bKnown = false;
    for (const AttribSlot& slot : slots) {
      if (strName != slot.strName) continue;
      *slot.pStrValue = strValue;
      bKnown = true;
      break;
    }
    if (bKnown) continue;
    LogUnknownAttribute(strName, strElt);
    return false;
  }
  return true;
}

bool CContentDocReader::RefuseAttributes(const AttribMap& mapAttribs, const CBWString& strElt) {
  if (mapAttribs.empty()) return true;
  LogTakesNoAttributes(strElt);
  return false;
}

// An attribute given as an empty text counts as missing, since only the copied value is seen here.
bool CContentDocReader::RequireAttribute(const CBWString& strElt, const CBWString& strAttr, const CBWString& strValue) {
  if (!strValue.empty()) return true;
  LogMissingAttribute(strElt, strAttr);
  return false;
}

bool CContentDocReader::ReadIntAttribute(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt,
                                         int& nOut) {
  // BeginsString is compared with the full length, so a number followed by other text, such as
  // "12x", is refused.
  if (CInt::BeginsString(strValue) != static_cast<int>(strValue.length())) {
    LogInvalidValue(strValue, strAttr, strElt);
    return false;
  }
  if (BW_CALL_FAILED(CInt::FromString(strValue, nOut))) return false;
  return true;
}

bool CContentDocReader::ReadPlayableTypeAttribute(const CBWString& strValue, const CBWString& strAttr,
                                                  const CBWString& strElt, PlayableType& eOut) {
  // PLAYABLE_TYPE_COUNT stands for no match here; eOut is written only for a real type.
  const PlayableType eType = FromString(strValue);
  if (eType == PLAYABLE_TYPE_COUNT) {
    LogIsInvalidValue(strValue, strAttr, strElt);
    return false;
  }
  eOut = eType;
  return true;
}

bool CContentDocReader::ParseUnsigned64(const CBWString& strValue, uint64_t& uOut) {
  const char* pBegin = strValue.data();
  const char* pEnd = pBegin + strValue.length();
  // std::from_chars accepts no leading plus, so one is skipped by hand: "+42" gives 42, while "+"
  // alone leaves nothing and fails.
  if (pBegin != pEnd && *pBegin == '+') ++pBegin;
  if (pBegin == pEnd) return false;
  for (const char* p = pBegin; p != pEnd; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  uint64_t uValue = 0;
  const auto result = std::from_chars(pBegin, pEnd, uValue);
  // The digits may still be too many: 18446744073709551615 is the largest value that fits, and one
  // more sets result.ec. uOut keeps its old value on failure.
  if (result.ec != std::errc() || result.ptr != pEnd) return false;
  uOut = uValue;
  return true;
}
