/*
 * Turns the product, release and playable model into XML elements on an XML writer shared with the
 * caller. That writer keeps track of which elements are open, so the order of calls decides the
 * nesting: StartProductDoc, StartRelease, whatever belongs inside that release, the caller's own
 * end of the release, and EndProductDoc last. Attributes are collected in a list and go out with
 * the start tag, so the list must be complete before the element is written. A method that gives
 * false leaves what it had already written in the output.
 */
#include "core/content_files/internal/product_doc_element_writer.h"

#include "common/conversion/bool_text.h"
#include "common/logging/verify.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/layer.h"
#include "core/model/playable_type.h"

namespace content_files_internal {

namespace {

// The full 64-bit size, never wrapped or negative.
CBWString SizeText(uint64_t uSize) { return CBWString::FormatString("%llu", static_cast<unsigned long long>(uSize)); }

}  // namespace

// Leaves the product element open, so a call that gave true needs EndProductDoc once the contents
// are written. A null consumer is refused before the writer is touched.
bool CProductDocElementWriter::StartProductDoc(CDataConsumer* pOutputConsumer, const CBWString& strProductName) {
  if (BW_IS_NULL_ARG(pOutputConsumer)) return false;
  m_rWriter.StartDocument(pOutputConsumer);
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_product::STR_ATTR_NAME, strProductName);
  m_rWriter.StartElementWithAttrs(CXMLEltParse_product::STR_ELT_NAME, attrs);
  return true;
}

// EndElement takes no name, so a release opened with StartRelease must already be closed here;
// otherwise this call would end the release instead of the product.
bool CProductDocElementWriter::EndProductDoc() {
  m_rWriter.EndElement();
  m_rWriter.EndDocument();
  return true;
}

// This class has no matching end method: the caller ends the element on the same writer after the
// release's contents. spRelease is used without a check and must not be null.
void CProductDocElementWriter::StartRelease(const CReleasePtr& spRelease) {
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_product_release::STR_ATTR_VERSION, spRelease->GetVersion().ToString());
  if (spRelease->IsUpdating()) attrs.AddAttribute(CXMLEltParse_product_release::STR_ATTR_UPDATING, CBool::STR_TRUE);
  m_rWriter.StartElementWithAttrs(CXMLEltParse_product_release::STR_ELT_NAME, attrs);
}

// Neither pointer is checked, so both must be set: the name comes from spNamedLayer, the hash and
// size from spLayer.
void CProductDocElementWriter::WriteReleaseLayer(const CNamedLayerPtr& spNamedLayer, const CLayerPtr& spLayer,
                                                 const CBWString& strDirectory) {
  using Elt = CXMLEltParse_product_release_layer;
  CXMLAttrList attrs;
  if (!strDirectory.empty()) attrs.AddAttribute(Elt::STR_ATTR_DIRECTORY, strDirectory);
  // Hash and size go together: a layer without a hash has its size left out too, whatever GetSize
  // gives.
  if (!spLayer->GetHash().empty()) {
    attrs.AddAttribute(Elt::STR_ATTR_HASH, spLayer->GetHash());
    // A layer of 5000000000 bytes is written as 5000000000; a 32-bit value would have wrapped to
    // 705032704.
    attrs.AddAttribute(Elt::STR_ATTR_SIZE, SizeText(spLayer->GetSize()));
  }
  attrs.AddAttribute(Elt::STR_ATTR_NAME, spNamedLayer->GetName());
  m_rWriter.WriteElement(Elt::STR_ELT_NAME, attrs, CBWString::STR_EMPTY);
}

bool CProductDocElementWriter::WriteLocales(const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spRelease)) return false;
  // A release without locales writes nothing and still gives true.
  for (const auto& [strName, strValue] : spRelease->GetLocales()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_product_release_locale::STR_ATTR_NAME, strName);
    attrs.AddAttribute(CXMLEltParse_product_release_locale::STR_ATTR_VALUE, strValue);
    m_rWriter.WriteElement(CXMLEltParse_product_release_locale::STR_ELT_NAME, attrs, CBWString::STR_EMPTY);
  }
  return true;
}

// The start tag stays open across the five calls below, which is what nests their elements inside
// the playable. A failure in one of them returns before EndElement, so the element is left open
// and the caller must give up the output instead of writing on.
bool CProductDocElementWriter::WritePlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  using Elt = CXMLEltParse_product_release_playable;
  CXMLAttrList attrs;
  if (!spPlayable->GetHash().empty()) attrs.AddAttribute(Elt::STR_ATTR_HASH, spPlayable->GetHash());
  attrs.AddAttribute(Elt::STR_ATTR_OWNER, spPlayable->GetOwner());
  attrs.AddAttribute(Elt::STR_ATTR_TYPE, ToString(spPlayable->GetType()));
  attrs.AddAttribute(Elt::STR_ATTR_NAME, spPlayable->GetName());
  attrs.AddAttribute(Elt::STR_ATTR_VERSION, spPlayable->GetVersion().ToString());
  // A create time of zero counts as not set and leaves the attribute out.
  if (spPlayable->GetCreateTime()) attrs.AddAttribute(Elt::STR_ATTR_CREATE_TIME, spPlayable->GetCreateTimeAsString());
  m_rWriter.StartElementWithAttrs(Elt::STR_ELT_NAME, attrs);
  if (BW_CALL_FAILED(WritePlayableClientPlayable(spPlayable))) return false;
  if (BW_CALL_FAILED(WritePlayableParameters(spPlayable))) return false;
  if (BW_CALL_FAILED(WritePlayableLayers(spPlayable))) return false;
  if (BW_CALL_FAILED(WritePlayableNames(spPlayable))) return false;
  if (BW_CALL_FAILED(WritePlayableDescriptions(spPlayable))) return false;
  m_rWriter.EndElement();
  return true;
}

bool CProductDocElementWriter::WritePlayableClientPlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const CBWString strHash = spPlayable->GetSavedFromPlayableHash();
  // Having no saved-from hash is an ordinary case: no element is written and the playable goes on.
  if (strHash.empty()) return true;
  CXMLAttrList attrs;
  attrs.AddAttribute(CXMLEltParse_product_release_playable_clientplayable::STR_ATTR_HASH, strHash);
  m_rWriter.WriteElement(CXMLEltParse_product_release_playable_clientplayable::STR_ELT_NAME, attrs,
                         CBWString::STR_EMPTY);
  return true;
}

bool CProductDocElementWriter::WritePlayableParameters(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  // Written even when the parameters are empty, unlike the client playable element, which is left
  // out when it has nothing to say.
  m_rWriter.WriteElement(CXMLEltParse_product_release_playable_parameters::STR_ELT_NAME, CXMLAttrList(),
                         spPlayable->GetParameters());
  return true;
}

bool CProductDocElementWriter::WritePlayableLayers(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  for (const CNamedLayerPtr& spNamedLayer : spPlayable->GetLayers()) {
    // A null entry ends the playable with false, although the layers before it are already in the
    // output.
    if (BW_IS_NULL(spNamedLayer)) return false;
    CXMLAttrList attrs;
    // Only the name is written here; directory, hash and size belong to the release's layer
    // element in WriteReleaseLayer.
    attrs.AddAttribute(CXMLEltParse_product_release_playable_layer::STR_ATTR_NAME, spNamedLayer->GetName());
    m_rWriter.WriteElement(CXMLEltParse_product_release_playable_layer::STR_ELT_NAME, attrs, CBWString::STR_EMPTY);
  }
  return true;
}

bool CProductDocElementWriter::WritePlayableNames(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  // One element per locale, with the locale as attribute and the name as the element's text.
  for (const auto& [strLocale, strName] : spPlayable->GetLocalizedNames()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_product_release_playable_name::STR_ATTR_LOCALE, strLocale);
    m_rWriter.WriteElement(CXMLEltParse_product_release_playable_name::STR_ELT_NAME, attrs, strName);
  }
  return true;
}

bool CProductDocElementWriter::WritePlayableDescriptions(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  // Same shape as the names; an empty map writes nothing and succeeds.
  for (const auto& [strLocale, strDescription] : spPlayable->GetLocalizedDescriptions()) {
    CXMLAttrList attrs;
    attrs.AddAttribute(CXMLEltParse_product_release_playable_description::STR_ATTR_LOCALE, strLocale);
    m_rWriter.WriteElement(CXMLEltParse_product_release_playable_description::STR_ELT_NAME, attrs, strDescription);
  }
  return true;
}

}  // namespace content_files_internal
