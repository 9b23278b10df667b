// Property-list files in Apple's XML format: our own small reader and writer.
//
// The root of a file is a dictionary. Every entry's value is kept as its XML element (name,
// text and child elements), so entries of any type survive a read and a write even when the
// caller only looks at string entries. Values are used by one thread at a time; the file
// functions may run on any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {

// One element of a property list: "string", "integer", "dict", "array", "key"...
struct PropertyListNode {
  std::string strElement;
  std::string strText;  // the character data of an element without child elements
  std::vector<PropertyListNode> vecChildren;
};

// The root dictionary of a property list, entries sorted by key as property-list writers keep them.
class PropertyListDict {
 public:
  // The entry's text when it is a string entry; false otherwise (missing or another type).
  bool GetString(const std::string& strKey, std::string& strValue) const;
  void SetString(const std::string& strKey, const std::string& strValue);
  bool Remove(const std::string& strKey);
  const std::map<std::string, PropertyListNode>& Entries() const { return m_mapEntries; }
  std::map<std::string, PropertyListNode>& Entries() { return m_mapEntries; }

 private:
  std::map<std::string, PropertyListNode> m_mapEntries;
};

// Reads a property-list file whose root is a dictionary. False with a readable reason in
// strError when the file cannot be read, is not well-formed XML or is not such a list.
bool ReadPropertyListFile(const std::string& strPath, PropertyListDict& dict, std::string& strError);

// Writes the dictionary as an XML property list and puts it in place of the file: the text
// goes to a new temporary file in the same folder (created exclusively), which is flushed and
// renamed over the old one in one step, so readers see the old or the new file, never a part.
// It does not order writers: two processes writing the same file at once may lose one update.
// Texts that XML cannot carry (not valid UTF-8, or control characters other than tab, line
// feed and carriage return) are refused with a reason and nothing is written.
bool WritePropertyListFile(const std::string& strPath, const PropertyListDict& dict, std::string& strError);

}  // namespace platform
