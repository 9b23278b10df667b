/*
 * Turns a ledger's marks into an XML document and back. Writing checks each mark as it goes and
 * the size at the end, and hands the text over only when all of it holds. Reading feeds the text
 * to a parser whose nested element handlers fill one map of marks through a shared reference; the
 * ledger takes that map over only once the root element has been seen to close. Both directions
 * keep to the same names, value rules and size limit, so that what one writes the other accepts.
 */
#include "core/product_folder/save_layer_grace_ledger.h"

#include <memory>
#include <utility>

#include "common/logging/log.h"
#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/xml/pindle_parser.h"
#include "common/xml/xml_attr_list.h"
#include "common/xml/xml_element_parser.h"
#include "common/xml/xml_writer.h"
#include "core/content_files/content_doc_reader.h"
#include "core/model/content_path.h"

namespace {

// The writer and the element parsers share these names. A changed one makes ledgers already
// written unreadable, since the parsers refuse an element they do not know.
const CBWString kEltLedger("saves-gone");
const CBWString kEltLayer("layer");
const CBWString kAttrRelease("release");
const CBWString kAttrHash("hash");
const CBWString kAttrSince("since");
// Used only in log lines and as the parser's name for its input; nothing is opened by it here.
const CBWString kDocumentName("saves-gone.xml");

// The document's text gathered in memory: it is small, and bounded before it is written.
class CTextConsumer : public CDataConsumerWithSimpleBuffer {
 public:
  uint64_t GetBytesConsumed() const override { return m_strText.size(); }
  bool ConsumeData(const void* pvData, size_t byteCount) override {
    m_strText.append(static_cast<const char*>(pvData), byteCount);
    return true;
  }
  // A mutable reference, so that Write can move the finished text out instead of copying it.
  std::string& Text() { return m_strText; }

 private:
  std::string m_strText;
};

// <layer release="..." hash="..." since="...">: one mark; no children.
class CLedgerLayerElement : public CXMLElementParser {
 public:
  CLedgerLayerElement(const CXMLElementParserPtr& spParent, CSaveLayerGraceLedger::Marks& rMarks)
      : CXMLElementParser(kEltLayer, spParent), m_rMarks(rMarks) {}
  // The whole mark is in the start tag, so it is checked and stored here. A false return refuses
  // the document, not just this mark.
  bool HandleStart(AttribMap& mapAttribs) override {
    CSaveLayerGraceLedger::Layer objLayer;
    CBWString strSince;
    if (!CContentDocReader::ReadAttributes(
            mapAttribs, kEltLayer,
            {{kAttrRelease, &objLayer.strRelease}, {kAttrHash, &objLayer.strHash}, {kAttrSince, &strSince}}) ||
        !CContentDocReader::RequireAttribute(kEltLayer, kAttrRelease, objLayer.strRelease) ||
        !CContentDocReader::RequireAttribute(kEltLayer, kAttrSince, strSince))
      return false;
    // A hash that was left out is caught here too, which is why only the release and the time go
    // through RequireAttribute.
    if (!IsValidContentHash(objLayer.strHash)) {
      CContentDocReader::LogInvalidValue(objLayer.strHash, kAttrHash, kEltLayer);
      return false;
    }
    uint64_t uSince = 0;
    // The time is parsed unsigned but kept signed: 9223372036854775808, one above INT64_MAX, would
    // turn negative in the cast below, and Write refuses a negative time.
    if (!CContentDocReader::ParseUnsigned64(strSince, uSince) || uSince > static_cast<uint64_t>(INT64_MAX)) {
      CContentDocReader::LogInvalidValue(strSince, kAttrSince, kEltLayer);
      return false;
    }
    // emplace keeps the first mark and reports the second. Only the same release with the same
    // hash counts as twice; one hash under two releases makes two marks.
    if (!m_rMarks.emplace(std::move(objLayer), static_cast<int64_t>(uSince)).second) {
      BW_LOG_ERROR(VELMORA, "A layer is marked twice in %s", kDocumentName.c_str());
      return false;
    }
    return true;
  }
  bool HandleEnd() override { return true; }

 private:
  CSaveLayerGraceLedger::Marks& m_rMarks;
};

// <saves-gone>: the marks; no attributes.
class CLedgerElement : public CXMLElementParser {
 public:
  CLedgerElement(const CXMLElementParserPtr& spParent, CSaveLayerGraceLedger::Marks& rMarks, bool& rbEnded)
      : CXMLElementParser(kEltLedger, spParent), m_rMarks(rMarks), m_rbEnded(rbEnded) {}
  bool HandleStart(AttribMap& mapAttribs) override {
    return CContentDocReader::RefuseAttributes(mapAttribs, kEltLedger);
  }
  bool HandleEnd() override {
    // Reached only at the closing tag, which is how Read tells a whole ledger from one cut short.
    m_rbEnded = true;
    return true;
  }
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override {
    if (rStrName == kEltLayer) return std::make_shared<CLedgerLayerElement>(shared_from_this(), m_rMarks);
    CContentDocReader::LogNotValidChild(rStrName, kEltLedger);
    return nullptr;
  }

 private:
  CSaveLayerGraceLedger::Marks& m_rMarks;
  bool& m_rbEnded;
};

// The document itself: one <saves-gone>.
class CLedgerDocument : public CXMLElementParser {
 public:
  CLedgerDocument(CSaveLayerGraceLedger::Marks& rMarks, bool& rbEnded)
      : CXMLElementParser(CBWString(), nullptr), m_rMarks(rMarks), m_rbEnded(rbEnded) {}
  // This handler stands above the root and has no tag of its own, so a start or an end reported to
  // it is an error; its one task is to hand out the root's handler.
  bool HandleStart(AttribMap& /*mapAttribs*/) override { return false; }
  bool HandleEnd() override { return false; }
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override {
    if (rStrName == kEltLedger) return std::make_shared<CLedgerElement>(shared_from_this(), m_rMarks, m_rbEnded);
    CContentDocReader::LogNotValidTopLevel(rStrName);
    return nullptr;
  }

 private:
  CSaveLayerGraceLedger::Marks& m_rMarks;
  bool& m_rbEnded;
};

}  // namespace

bool CSaveLayerGraceLedger::FindMark(const Layer& rLayer, int64_t& rnSince) const {
  const auto it = m_mapMarks.find(rLayer);
  if (it == m_mapMarks.end()) return false;
  rnSince = it->second;
  return true;
}

// rStrText is assigned only on success, so a caller never gets part of a document.
bool CSaveLayerGraceLedger::Write(std::string& rStrText, CBWString& rStrError) const {
  CTextConsumer objText;
  CXMLWriter objWriter("\t");
  objWriter.StartDocument(&objText);
  objWriter.StartElement(kEltLedger);
  // The map's order, by release and then by hash, gives equal ledgers the same text.
  for (const auto& [objLayer, nSince] : m_mapMarks) {
    // These are the rules the layer element's handler reads by; a mark that broke one would make
    // the whole document unreadable later.
    if (objLayer.strRelease.empty() || !IsValidContentHash(objLayer.strHash) || nSince < 0) {
      rStrError = CBWString::FormatString("the mark of layer '%s' of release '%s' cannot be written",
                                          objLayer.strHash.c_str(), objLayer.strRelease.c_str());
      return false;
    }
    CXMLAttrList objAttrs;
    objAttrs.AddAttribute(kAttrRelease, objLayer.strRelease);
    objAttrs.AddAttribute(kAttrHash, objLayer.strHash);
    objAttrs.AddAttribute(kAttrSince, CBWString(std::to_string(nSince)));
    objWriter.WriteElement(kEltLayer, objAttrs, CBWString());
  }
  objWriter.EndElement();
  objWriter.EndDocument();
  // A release version XML cannot carry is left out by the writer and reported here.
  if (!objWriter.GetErrors().empty()) {
    rStrError = CBWString("a mark cannot be written: ") + objWriter.GetErrors().front();
    return false;
  }
  // The limit itself is allowed, as in Read: 1048576 bytes pass and 1048577 do not.
  if (objText.Text().size() > kMaxDocumentBytes) {
    rStrError = CBWString::FormatString("it would take %zu bytes, more than its reader takes (%zu)",
                                        objText.Text().size(), kMaxDocumentBytes);
    return false;
  }
  rStrText = std::move(objText.Text());
  return true;
}

bool CSaveLayerGraceLedger::Read(std::string_view strText, CSaveLayerGraceLedger& rOut) {
  // Checked before any parsing. The limit also keeps the size well within an int, which the casts
  // below rely on.
  if (strText.empty() || strText.size() > kMaxDocumentBytes) {
    BW_LOG_ERROR(VELMORA, "%s holds %zu bytes: a ledger takes 1 to %zu", kDocumentName.c_str(), strText.size(),
                 kMaxDocumentBytes);
    return false;
  }
  // Both locals are declared before the parser because its handlers hold references to them, and
  // so they outlive it.
  Marks mapMarks;
  bool bEnded = false;
  CPindleParser objParser(std::make_shared<CLedgerDocument>(mapMarks, bEnded));
  if (!objParser.StartParsing(kDocumentName)) return false;
  void* pvBuffer = objParser.GetParseBuffer(static_cast<int>(strText.size()));
  if (pvBuffer == nullptr) return false;
  std::copy(strText.begin(), strText.end(), static_cast<char*>(pvBuffer));
  // The parser's own success is not enough: the root's end must have been seen as well.
  if (!objParser.ParseLastBuffer(static_cast<int>(strText.size()), true) || !bEnded) return false;
  // Replaces the marks rOut had, and only now, so a failed read leaves them as they were.
  rOut.m_mapMarks = std::move(mapMarks);
  return true;
}
