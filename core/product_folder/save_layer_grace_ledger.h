// CSaveLayerGraceLedger: what the grace ledger beside product.xml records
// (ProductFolderName::kSaveLayerGraceLedger): for each layer of a release kept only for
// saves that a look found no save needing, by the release's version and the layer's hash,
// the wall-clock time (UTC seconds since 1970) at which a look first found that. The
// engine decides by it when such a layer may go; the product folder's owner reads and
// writes the document (CProductFolder::ReadSaveLayerGraceLedger, WriteSaveLayerGraceLedger),
// and this class makes and reads its text, so a document written reads back as the same
// marks or is not written.
//
// The document:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <saves-gone>
//   	<layer release="1.0" hash="<64 hex>" since="1767225600"/>
//   </saves-gone>
//
// A plain value; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/text/bw_string.h"

class CSaveLayerGraceLedger {
 public:
  // A layer of a release kept for saves: the release's version text (as product.xml names
  // it) and the layer's hash.
  struct Layer {
    CBWString strRelease;
    CBWString strHash;
    bool operator<(const Layer& rOther) const {
      return strRelease != rOther.strRelease ? strRelease < rOther.strRelease : strHash < rOther.strHash;
    }
    bool operator==(const Layer& rOther) const = default;
  };
  // Each layer with the time it was first found unneeded.
  using Marks = std::map<Layer, int64_t>;

  // A ledger holds a line per layer of the releases kept for saves: a document larger than
  // this is damaged (refused unread), and a ledger whose document would be larger is not
  // written.
  static constexpr size_t kMaxDocumentBytes = 1024 * 1024;

  const Marks& GetMarks() const { return m_mapMarks; }
  bool IsEmpty() const { return m_mapMarks.empty(); }
  // When the layer was first found unneeded; false when it has no mark.
  bool FindMark(const Layer& rLayer, int64_t& rnSince) const;
  void SetMark(const Layer& rLayer, int64_t nSince) { m_mapMarks[rLayer] = nSince; }
  bool operator==(const CSaveLayerGraceLedger& rOther) const = default;

  // The document's text. False, with why in rStrError, when a mark cannot be carried (a
  // release version XML cannot hold, a hash that is no layer's, a time before 1970) or the
  // document would pass kMaxDocumentBytes.
  bool Write(std::string& rStrText, CBWString& rStrError) const;
  // The marks the document's text records, into rOut. False (the reader's reason logged)
  // for a text that is no whole ledger: not XML, cut short, an element or attribute it does
  // not hold, a mark without its release, hash or time, a layer marked twice, or longer
  // than kMaxDocumentBytes.
  static bool Read(std::string_view strText, CSaveLayerGraceLedger& rOut);

 private:
  Marks m_mapMarks;
};
