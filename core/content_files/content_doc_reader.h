// CContentDocReader: the checks and messages that every content document reader shares
// (unknown and missing attributes, invalid values, refused children), so each document's
// handlers state only their own tree and rules.
//
// Static functions without state; called by handlers on the thread that runs the parse.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "common/text/bw_string.h"
#include "common/xml/xml_element_parser.h"
#include "core/model/playable_type.h"

class CContentDocReader {
 public:
  // One attribute a handler takes: its name constant and where its value goes.
  struct AttribSlot {
    const CBWString& strName;
    CBWString* pStrValue;
  };

  // "<%s> is not a valid child of <%s>"
  static void LogNotValidChild(const CBWString& strChild, const CBWString& strElt);
  // "<%s> is not a valid top level element"
  static void LogNotValidTopLevel(const CBWString& strName);
  // "Unknown attribute '%s' for element <%s>"
  static void LogUnknownAttribute(const CBWString& strAttr, const CBWString& strElt);
  // "Element '%s' takes no attributes"
  static void LogTakesNoAttributes(const CBWString& strElt);
  // "<%s> missing required attribute '%s'."
  static void LogMissingAttribute(const CBWString& strElt, const CBWString& strAttr);
  // "Invalid value '%s' for attribute '%s' in <%s>"
  static void LogInvalidValue(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt);
  // "'%s' is an invalid value for attribute '%s' in <%s>"
  static void LogIsInvalidValue(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt);

  // Walks the attributes once, copying each known one into its slot; the first unknown
  // name is logged and refuses the element.
  static bool ReadAttributes(const AttribMap& mapAttribs, const CBWString& strElt,
                             std::initializer_list<AttribSlot> slots);
  // Refuses any attribute with "Element '%s' takes no attributes".
  static bool RefuseAttributes(const AttribMap& mapAttribs, const CBWString& strElt);
  // An empty value logs the missing-attribute message and gives false.
  static bool RequireAttribute(const CBWString& strElt, const CBWString& strAttr, const CBWString& strValue);
  // The whole text must be an integer (CInt::BeginsString covers it), else the invalid
  // value message; then CInt::FromString (32-bit).
  static bool ReadIntAttribute(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt, int& nOut);
  // PLAYABLE_TYPE_COUNT logs the "is an invalid value" message and gives false.
  static bool ReadPlayableTypeAttribute(const CBWString& strValue, const CBWString& strAttr, const CBWString& strElt,
                                        PlayableType& eOut);

  // Sizes are written as unsigned 64-bit decimals and read back the same way: a text of
  // decimal digits (an optional '+' first) that fits 64 bits. False, without a log, for
  // any other text, which callers then read as a 32-bit int (signs, INT_MIN, INT_MAX).
  static bool ParseUnsigned64(const CBWString& strValue, uint64_t& uOut);
};
