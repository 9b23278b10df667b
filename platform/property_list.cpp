/*
 * Reads an XML property list into a dict of element trees and writes such a dict back. Reading
 * goes from the file's text through an expat-built tree to the checks on plist and dict; writing
 * formats the whole text first, puts it in a temporary file and then replaces the target. Errors
 * come back as false with a message in strError, and a failed read leaves the caller's dict as it
 * was.
 */
#include "platform/property_list.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_replace.h"
#include "platform/utf8_text.h"

namespace platform {
namespace {

// ---- Reading ----

// Real property lists nest a few levels; a file nested deeper is refused, as its tree would
// be copied and freed by recursion.
constexpr std::size_t kMaxNesting = 64;

// Builds the element tree of a whole document with expat.
class TreeBuilder {
 public:
  // The root stands for the document itself, so the top element is added as a child like any other
  // and needs no special case.
  explicit TreeBuilder(XML_Parser pParser) : m_pParser(pParser) { m_root.strElement = "#document"; }

  PropertyListNode& Root() { return m_root; }
  bool TooDeep() const { return m_bTooDeep; }

  static void OnStart(void* pData, const XML_Char* szName, const XML_Char**) {
    auto* self = static_cast<TreeBuilder*>(pData);
    // With 64 elements open, the next one is refused. Stopping makes XML_Parse fail, and the flag
    // lets ParseTree tell this from a syntax error.
    if (self->m_vecPath.size() >= kMaxNesting) {
      self->m_bTooDeep = true;
      XML_StopParser(self->m_pParser, XML_FALSE);
      return;
    }
    PropertyListNode& parent = self->Top();
    parent.vecChildren.push_back(PropertyListNode{szName, {}, {}});
    // The reference to the parent is still valid here, since push_back moves only the parent's
    // children, not the parent.
    self->m_vecPath.push_back(parent.vecChildren.size() - 1);
  }
  static void OnEnd(void* pData, const XML_Char*) {
    auto* self = static_cast<TreeBuilder*>(pData);
    // Expat may still report the end of the refused element after the stop. That element was never
    // put on the path, so popping would remove its parent instead.
    if (self->m_bTooDeep) return;
    PropertyListNode& node = self->Top();
    // Text between child elements is layout, not content.
    if (!node.vecChildren.empty()) node.strText.clear();
    self->m_vecPath.pop_back();
  }
  static void OnText(void* pData, const XML_Char* s, int nLen) {
    auto* self = static_cast<TreeBuilder*>(pData);
    if (self->m_vecPath.empty() || self->m_bTooDeep) return;
    // Appended, not assigned: expat may deliver one text in several pieces, for instance around an
    // entity or a line break. The piece has no terminating zero, hence the length.
    self->Top().strText.append(s, static_cast<std::size_t>(nLen));
  }

 private:
  // Walks down from the root to the innermost open element; an empty path gives the document node.
  PropertyListNode& Top() {
    PropertyListNode* p = &m_root;
    for (std::size_t n : m_vecPath) p = &p->vecChildren[n];
    return *p;
  }
  XML_Parser m_pParser;
  PropertyListNode m_root;
  // Child indices of the open elements, outermost first: {0, 0, 3} is the fourth child of the dict
  // inside plist. OnStart and OnEnd must push and pop in step.
  std::vector<std::size_t> m_vecPath;
  bool m_bTooDeep = false;
};

// Appends to strText, so the caller passes an empty one.
bool ReadWholeFile(const std::string& strPath, std::string& strText, std::string& strError) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(strPath.c_str(), "rbe"), &std::fclose);
  if (!file) {
    strError = "cannot open " + strPath + ": " + std::strerror(errno);
    return false;
  }
  char buffer[8192];
  std::size_t nGot = 0;
  while ((nGot = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) strText.append(buffer, nGot);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // without it a cut-off text would go on to the parser.
  if (std::ferror(file.get())) {
    strError = "cannot read " + strPath;
    return false;
  }
  return true;
}

bool ParseTree(const std::string& strText, PropertyListNode& root, std::string& strError) {
  // Naming the encoding here overrides the one the document declares.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) {
    strError = "cannot create an XML parser";
    return false;
  }
  TreeBuilder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &TreeBuilder::OnStart, &TreeBuilder::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::OnText);
  // The text is passed as the final piece, so a document that ends with elements still open is an
  // error.
  if (XML_Parse(parser.get(), strText.data(), static_cast<int>(strText.size()), XML_TRUE) != XML_STATUS_OK) {
    if (builder.TooDeep()) {
      strError = "the elements nest deeper than " + std::to_string(kMaxNesting) + " levels at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser.get()));
      return false;
    }
    strError = std::string("XML error at line ") + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
               XML_ErrorString(XML_GetErrorCode(parser.get()));
    return false;
  }
  root = std::move(builder.Root());
  return true;
}

// Expects exactly plist > dict > alternating keys and values. It fills dict as it goes, so after a
// failure dict may hold the earlier entries; the caller passes a fresh one.
bool DictFromTree(const PropertyListNode& document, PropertyListDict& dict, std::string& strError) {
  if (document.vecChildren.size() != 1 || document.vecChildren[0].strElement != "plist") {
    strError = "the root element is not plist";
    return false;
  }
  const PropertyListNode& plist = document.vecChildren[0];
  if (plist.vecChildren.size() != 1 || plist.vecChildren[0].strElement != "dict") {
    strError = "the property list does not hold one dict";
    return false;
  }
  const std::vector<PropertyListNode>& items = plist.vecChildren[0].vecChildren;
  if (items.size() % 2 != 0) {
    strError = "the dict has a key without a value";
    return false;
  }
  // Steps over pairs: items 0 and 1 make entry 0, items 4 and 5 make entry 2. If a key appears
  // twice, the later value wins.
  for (std::size_t n = 0; n < items.size(); n += 2) {
    if (items[n].strElement != "key") {
      strError = "dict entry " + std::to_string(n / 2) + ": key expected but found " + items[n].strElement;
      return false;
    }
    dict.Entries()[items[n].strText] = items[n + 1];
  }
  return true;
}

// ---- Writing ----

// True when the text is valid UTF-8 of characters XML 1.0 can carry.
bool IsXMLText(const std::string& str) {
  const auto* p = reinterpret_cast<const unsigned char*>(str.data());
  const unsigned char* pEnd = p + str.size();
  while (p < pEnd) {
    uint32_t c = 0;
    const std::size_t nLen = DecodeUTF8(p, static_cast<std::size_t>(pEnd - p), c);
    if (nLen == 0) return false;
    // XML 1.0 has no way to write the other control characters, not even as a reference, so such a
    // text must be refused rather than escaped.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    p += nLen;
  }
  return true;
}

// Works on single bytes, which is fine for UTF-8: the bytes of a multi-byte character are all 0x80
// or above and never match a case. Going through the input once also keeps the inserted ampersands
// from being escaped again.
void AppendEscaped(const std::string& str, std::string& strOut) {
  for (char ch : str) {
    switch (ch) {
      case '&':
        strOut += "&amp;";
        break;
      case '<':
        strOut += "&lt;";
        break;
      case '>':
        strOut += "&gt;";
        break;
      // A reader turns a raw carriage return into a line feed; a reference survives.
      case '\r':
        strOut += "&#13;";
        break;
      default:
        strOut.push_back(ch);
    }
  }
}

// The text for an error message: bytes outside printable ASCII as \xNN, so that the
// message names the value exactly whatever it holds.
std::string Shown(const std::string& str) {
  std::string strShown;
  // Cuts at 256 bytes before escaping, so the message stays bounded at four characters a byte plus
  // the dots.
  for (unsigned char ch : str.substr(0, 256)) {
    if (ch >= 0x20 && ch < 0x7f) {
      strShown.push_back(static_cast<char>(ch));
      continue;
    }
    char szHex[5];
    std::snprintf(szHex, sizeof szHex, "\\x%02X", ch);
    strShown += szHex;
  }
  return str.size() > 256 ? strShown + "..." : strShown;
}

// Writes one element and, by recursion, its children, indented by a tab per level. After a failure
// strOut holds a partial text that must not be used.
bool AppendNode(const PropertyListNode& node, int nDepth, std::string& strOut, std::string& strError) {
  if (!IsXMLText(node.strElement) || !IsXMLText(node.strText)) {
    strError =
        "a text of element " + Shown(node.strElement) + " cannot be written as XML: \"" + Shown(node.strText) + "\"";
    return false;
  }
  strOut.append(static_cast<std::size_t>(nDepth), '\t');
  // Elements such as true are written in the short form when empty, while an empty string or key
  // keeps its pair of tags.
  if (node.vecChildren.empty() && node.strText.empty() && node.strElement != "string" && node.strElement != "key") {
    strOut += "<" + node.strElement + "/>\n";
    return true;
  }
  strOut += "<" + node.strElement + ">";
  // Text stands directly between its tags, as added white space would become part of the value.
  // Around children it is harmless, because OnEnd drops the text of an element that has children.
  if (node.vecChildren.empty()) {
    AppendEscaped(node.strText, strOut);
  } else {
    strOut += "\n";
    for (const PropertyListNode& child : node.vecChildren)
      if (!AppendNode(child, nDepth + 1, strOut, strError)) return false;
    strOut.append(static_cast<std::size_t>(nDepth), '\t');
  }
  strOut += "</" + node.strElement + ">\n";
  return true;
}

bool FormatDict(const PropertyListDict& dict, std::string& strOut, std::string& strError) {
  strOut =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [strKey, value] : dict.Entries()) {
    if (!AppendNode(PropertyListNode{"key", strKey, {}}, 1, strOut, strError)) return false;
    if (!AppendNode(value, 1, strOut, strError)) return false;
  }
  strOut += "</dict>\n</plist>\n";
  return true;
}

// write may take only part of the data: if 4096 of 10000 bytes are done, the loop goes on with the
// other 5904. A call interrupted by a signal is repeated. On failure errno is left for the
// caller's message.
bool WriteAll(int fd, const std::string& strText) {
  const char* p = strText.data();
  std::size_t nLeft = strText.size();
  while (nLeft > 0) {
    const ssize_t nDone = write(fd, p, nLeft);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nDone;
    nLeft -= static_cast<std::size_t>(nDone);
  }
  return true;
}

}  // namespace

bool PropertyListDict::GetString(const std::string& strKey, std::string& strValue) const {
  auto it = m_mapEntries.find(strKey);
  // An entry of another type, such as integer, counts as absent, and strValue then keeps its
  // value.
  if (it == m_mapEntries.end() || it->second.strElement != "string") return false;
  strValue = it->second.strText;
  return true;
}

void PropertyListDict::SetString(const std::string& strKey, const std::string& strValue) {
  // Replaces whatever the key held before, including an entry of another type or one with
  // children.
  m_mapEntries[strKey] = PropertyListNode{"string", strValue, {}};
}

bool PropertyListDict::Remove(const std::string& strKey) { return m_mapEntries.erase(strKey) > 0; }

bool ReadPropertyListFile(const std::string& strPath, PropertyListDict& dict, std::string& strError) {
  std::string strText;
  if (!ReadWholeFile(strPath, strText, strError)) return false;
  PropertyListNode document;
  if (!ParseTree(strText, document, strError)) {
    strError = strPath + ": " + strError;
    return false;
  }
  // A fresh dict takes the entries, so the caller's one is replaced only after the whole file has
  // passed.
  PropertyListDict read;
  if (!DictFromTree(document, read, strError)) {
    strError = strPath + ": " + strError;
    return false;
  }
  dict = std::move(read);
  return true;
}

bool WritePropertyListFile(const std::string& strPath, const PropertyListDict& dict, std::string& strError) {
  std::string strText;
  // Formatting comes before any file is made, so a value XML cannot carry leaves the disk
  // untouched.
  if (!FormatDict(dict, strText, strError)) return false;
  // Named as mkstemp would: the file name, a dot and six letters or digits.
  const auto fnName = [&strPath](uint64_t uRandom) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string strName = strPath + ".";
    // Takes the base-62 digits of the number, lowest first: 63 gives "BBAAAA".
    for (int n = 0; n < 6; ++n, uRandom /= 62) strName += kChars[uRandom % 62];
    return strName;
  };
  ReplacementFile objTemp;
  int nError = 0;
  if (!objTemp.Create(fnName, 0600, nError)) {
    strError = "cannot create a temporary file beside " + strPath + ": " + std::strerror(nError);
    return false;
  }
  // Readable by all like other settings files; the machine-wide list is read by every user.
  const int fd = objTemp.GetDescriptor();
  // fchmod sets the mode exactly, whatever the umask. It is done before the file takes its final
  // name, so readers do not meet it with the private 0600 mode.
  if (fchmod(fd, 0644) != 0 || !WriteAll(fd, strText)) {
    strError = "cannot write " + strPath + ": " + std::strerror(errno);
    return false;
  }
  // The target path is handed over only here, after all the text has been written; an earlier
  // failure returns without having touched the old list.
  if (objTemp.CommitReplacing(strPath, nError)) return true;
  strError = "cannot write " + strPath + ": " + std::strerror(nError);
  return false;
}

}  // namespace platform
