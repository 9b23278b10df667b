/*
 * Reads a product document into a product the caller supplies, one handler object per XML element.
 * The document handler accepts a product element, and each handler then makes the handlers of its
 * children and passes down the product, release or playable they fill. Attributes are taken when
 * an element starts, text is gathered while it is open, and a release or playable is handed to its
 * owner only when its element ends. Playables find their layers by name in the release, so a
 * release's layers must come before the playables that use them. What was stored before a failure
 * stays in the product.
 */
#include "core/content_files/product_xml_parser.h"

#include <cerrno>
#include <filesystem>

#include "common/conversion/bool_text.h"
#include "common/conversion/int_text.h"
#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/content_doc_reader.h"
#include "core/content_files/internal/save_doc_files.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable_type.h"

// The save document writer uses this reader's names, so changing a text here changes what is
// written as well as what is read, and documents already on disk would no longer match.
const CBWString CXMLEltParse_product::STR_ELT_NAME("product");
const CBWString CXMLEltParse_product::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_release::STR_ELT_NAME("release");
const CBWString CXMLEltParse_product_release::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_product_release::STR_ATTR_UPDATING("updating");
const CBWString CXMLEltParse_product_release_extensionpath::STR_ELT_NAME("extension-path");
const CBWString CXMLEltParse_product_release_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_product_release_layer::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_release_layer::STR_ATTR_DIRECTORY("directory");
const CBWString CXMLEltParse_product_release_layer::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_product_release_layer::STR_ATTR_SIZE("size");
const CBWString CXMLEltParse_product_release_locale::STR_ELT_NAME("locale");
const CBWString CXMLEltParse_product_release_locale::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_release_locale::STR_ATTR_VALUE("value");
const CBWString CXMLEltParse_product_release_playable::STR_ELT_NAME("playable");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_OWNER("owner");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_TYPE("type");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_NAME("name");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_VERSION("version");
const CBWString CXMLEltParse_product_release_playable::STR_ATTR_CREATE_TIME("create-time");
const CBWString CXMLEltParse_product_release_playable_description::STR_ELT_NAME("description");
const CBWString CXMLEltParse_product_release_playable_description::STR_ATTR_LOCALE("locale");
// The same tag as a release's layer but with another meaning: under a release the element defines
// a layer, here it only names one that the release already has.
const CBWString CXMLEltParse_product_release_playable_layer::STR_ELT_NAME("layer");
const CBWString CXMLEltParse_product_release_playable_layer::STR_ATTR_NAME("name");
// An element with a locale and text, apart from the playable's required attribute of the same
// name: the attribute gives the playable its one plain name, these elements add localized ones.
const CBWString CXMLEltParse_product_release_playable_name::STR_ELT_NAME("name");
const CBWString CXMLEltParse_product_release_playable_name::STR_ATTR_LOCALE("locale");
const CBWString CXMLEltParse_product_release_playable_clientplayable::STR_ELT_NAME("client-playable");
const CBWString CXMLEltParse_product_release_playable_clientplayable::STR_ATTR_HASH("hash");
const CBWString CXMLEltParse_product_release_playable_parameters::STR_ELT_NAME("parameters");

namespace {

// A layer size: an unsigned 64-bit decimal as the writer writes it, or a 32-bit integer
// text widened with its sign, as older documents may hold.
bool ReadLayerSize(const CBWString& strSize, const CBWString& strAttr, const CBWString& strElt, uint64_t& uSize) {
  // The unsigned form is tried first because it covers the whole 64-bit range, so a size such as
  // 5000000000, too large for an int, is still read exactly. Only text it refuses goes on to the
  // 32-bit reader.
  if (CContentDocReader::ParseUnsigned64(strSize, uSize)) return true;
  int nSize = 0;
  if (!CContentDocReader::ReadIntAttribute(strSize, strAttr, strElt, nSize)) return false;
  // The sign is carried to 64 bits before the value becomes unsigned: an nSize of -1 becomes
  // 18446744073709551615, not 4294967295. Sizes of zero and above are unchanged.
  uSize = static_cast<uint64_t>(static_cast<int64_t>(nSize));
  return true;
}

// The folder of a directory attribute that the handler allows, joined to the product folder.
bool ReadLayerDirectory(bool bAllowed, const CBWString& strDirectory, const CBWString& strProductDir,
                        CBWString& strLayerDir) {
  // The caller decides whether the folder is allowed and passes the answer in, so this function
  // only reports a refusal and builds the path. On either failure strLayerDir is left as it was.
  if (!bAllowed) {
    BW_LOG_ERROR(VELMORA, "<%s> attribute '%s' must be a relative path inside the product folder: '%s'",
                 CXMLEltParse_product_release_layer::STR_ELT_NAME.c_str(),
                 CXMLEltParse_product_release_layer::STR_ATTR_DIRECTORY.c_str(), strDirectory.c_str());
    return false;
  }
  // The attribute is relative to the product folder, not to the current directory. For a product
  // folder "/p" and the attribute "layers/a" the layer folder is "/p/layers/a", normalized so that
  // the layer holds a plain path.
  CBWString strJoined;
  if (BW_CALL_FAILED(fs_join(strProductDir, strDirectory, strJoined))) return false;
  strLayerDir = fs_normalize(strJoined);
  return true;
}

}  // namespace

// ---- Reader ----

CProductXMLParser::CProductXMLParser(const CProductPtr& spProduct)
    : CPindleParser(CXMLEltParse_DocProduct::Create(spProduct)) {}

// Fills spProduct as the file is read, not at the end: the name is set when the product element
// starts and each release is added when its element ends. If a third release is bad, the call
// returns false with the name and the first two releases already in the product, so a caller that
// gets false must not take the product as unchanged.
bool CProductXMLParser::ParseProductFile(const CBWString& rStrFilename, const CProductPtr& spProduct) {
  // Checked before the parser is built, since the document handler's Create gives nullptr for a
  // null product and the parser would have no handler to start from.
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductXMLParser objParser(spProduct);
  if (BW_CALL_FAILED(objParser.ParseFile(rStrFilename))) return false;
  return true;
}

// Reads through a folder held open instead of a path alone, with the same handlers and the same
// partial filling on failure as ParseProductFile. The shared document helper does the reading and
// receives nError to report the cause.
bool CProductXMLParser::ParseProductFileIn(const platform::HeldFolder& rFolder, const std::string& strName,
                                           const CBWString& rStrFilename, const CProductPtr& spProduct, int& nError) {
  // Set before the null check so that a call refused for its arguments also leaves an error code,
  // not whatever the caller's variable held.
  nError = EINVAL;
  if (BW_IS_NULL_ARG(spProduct)) return false;
  CProductXMLParser objParser(spProduct);
  return content_files_internal::ParseDocumentIn(objParser, rFolder, strName, rStrFilename, nError);
}

// ---- Document level ----

CXMLElementParserPtr CXMLEltParse_DocProduct::Create(const CProductPtr& spProduct) {
  // A null product gives no handler at all. The Create functions below follow the same pattern, so
  // a parent that returns their result refuses the child just as it refuses an unknown tag, with
  // nullptr.
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  // Handlers must be owned by a shared_ptr, since they call shared_from_this to give their
  // children a parent. One built on the stack or with plain new could not do that, which is why
  // they are made through Create.
  return std::make_shared<CXMLEltParse_DocProduct>(spProduct);
}

// The root handler has an empty element name and no parent because it stands for the document
// itself, not for a tag.
CXMLEltParse_DocProduct::CXMLEltParse_DocProduct(const CProductPtr& spProduct)
    : CXMLElementParser(CBWString(), nullptr), m_spProduct(spProduct) {}

// The document has no tag of its own that could start or end, so both calls are refused. Its work
// is done in HandleChildElement.
bool CXMLEltParse_DocProduct::HandleStart(AttribMap& /*mapAttribs*/) { return false; }
bool CXMLEltParse_DocProduct::HandleEnd() { return false; }

CXMLElementParserPtr CXMLEltParse_DocProduct::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (rStrName == CXMLEltParse_product::STR_ELT_NAME) return CreateTopElement();
  CContentDocReader::LogNotValidTopLevel(rStrName);
  return nullptr;
}

// Making the top handler is a step of its own, apart from the check of the tag name, so the kind
// of product handler can change without repeating that check. CreateRelease, CreateLayer and
// CreatePlayable split the work in the same way.
CXMLElementParserPtr CXMLEltParse_DocProduct::CreateTopElement() {
  return CXMLEltParse_product::Create(shared_from_this(), m_spProduct);
}

// ---- <product> ----

CXMLElementParserPtr CXMLEltParse_product::Create(const CXMLElementParserPtr& spParentParser,
                                                  const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product>(spParentParser, spProduct);
}

CXMLEltParse_product::CXMLEltParse_product(const CXMLElementParserPtr& spParentParser, const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

// The name goes into the product at once, before any release is read, so the handlers further down
// can already name the product in their log lines.
bool CXMLEltParse_product::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strName;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}})) return false;
  // ReadAttributes fills strings that start empty and RequireAttribute is given only the text, so
  // an attribute that is missing and one that is present but empty look the same here. The other
  // handlers rely on this too.
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (BW_CALL_FAILED(m_spProduct->SetName(strName))) return false;
  return true;
}

bool CXMLEltParse_product::HandleEnd() { return true; }

CXMLElementParserPtr CXMLEltParse_product::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (rStrName == CXMLEltParse_product_release::STR_ELT_NAME) return CreateRelease();
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

CXMLElementParserPtr CXMLEltParse_product::CreateRelease() {
  return CXMLEltParse_product_release::Create(shared_from_this(), m_spProduct);
}

// ---- <release> ----

CXMLElementParserPtr CXMLEltParse_product_release::Create(const CXMLElementParserPtr& spParentParser,
                                                          const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release>(spParentParser, spProduct);
}

CXMLEltParse_product_release::CXMLEltParse_product_release(const CXMLElementParserPtr& spParentParser,
                                                           const CProductPtr& spProduct)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spProduct(spProduct) {}

// Creates the release from its version and keeps it in the handler. It knows its product from the
// start, which the layer and playable handlers need, but the product does not list it until
// HandleEnd, so a release whose reading breaks off is not added.
bool CXMLEltParse_product_release::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spProduct)) return false;
  CBWString strVersion;
  CBWString strUpdating;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_VERSION, &strVersion}, {STR_ATTR_UPDATING, &strUpdating}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_VERSION, strVersion)) return false;
  // The attribute is optional: missing or empty means not updating, and the text is converted only
  // when there is some.
  const bool bUpdating = !strUpdating.empty() && CBool::FromString(strUpdating);
  m_spRelease = CRelease::Create(m_spProduct, CVLVersion(strVersion), bUpdating);
  if (BW_CREATE_FAILED(m_spRelease)) return false;
  return true;
}

// Completes the release once its children have been read: links between playables are resolved
// first, then the release is added to the product, so what the product receives has already been
// through that step.
bool CXMLEltParse_product_release::HandleEnd() {
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL(m_spRelease)) return false;
  // The playables' own elements stored only the hash of the playable they were saved from.
  // Resolving waits until the end of the release so that a playable can refer to one that stands
  // later in the document. Playables that were skipped are not in this list.
  for (const CPlayablePtr& spPlayable : m_spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) continue;
    // The result is not acted on: a save whose origin cannot be resolved stays in the release, and
    // the release is still added.
    BW_CALL_FAILED(spPlayable->ResolveSavedFromPlayable());
  }
  if (BW_CALL_FAILED(m_spProduct->AddRelease(m_spRelease))) return false;
  return true;
}

// Children are handled in document order. A layer element must come before the playables that name
// it, because the lookup is made when the playable's layer element starts and is not repeated
// later.
CXMLElementParserPtr CXMLEltParse_product_release::HandleChildElement(const CBWString& rStrName) {
  // Null when HandleStart did not get as far as creating the release. Children then have nothing
  // to fill and are refused.
  if (BW_IS_NULL(m_spRelease)) return nullptr;
  if (rStrName == CXMLEltParse_product_release_extensionpath::STR_ELT_NAME)
    return CXMLEltParse_product_release_extensionpath::Create(shared_from_this(), m_spRelease);
  if (rStrName == CXMLEltParse_product_release_layer::STR_ELT_NAME) return CreateLayer();
  if (rStrName == CXMLEltParse_product_release_locale::STR_ELT_NAME)
    return CXMLEltParse_product_release_locale::Create(shared_from_this(), m_spRelease);
  if (rStrName == CXMLEltParse_product_release_playable::STR_ELT_NAME) return CreatePlayable();
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

CXMLElementParserPtr CXMLEltParse_product_release::CreateLayer() {
  return CXMLEltParse_product_release_layer::Create(shared_from_this(), m_spRelease);
}

CXMLElementParserPtr CXMLEltParse_product_release::CreatePlayable() {
  return CXMLEltParse_product_release_playable::Create(shared_from_this(), m_spRelease);
}

// ---- <extension-path> ----

CXMLElementParserPtr CXMLEltParse_product_release_extensionpath::Create(const CXMLElementParserPtr& spParentParser,
                                                                        const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_extensionpath>(spParentParser, spRelease);
}

CXMLEltParse_product_release_extensionpath::CXMLEltParse_product_release_extensionpath(
    const CXMLElementParserPtr& spParentParser, const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

bool CXMLEltParse_product_release_extensionpath::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  return CContentDocReader::RefuseAttributes(mapAttribs, STR_ELT_NAME);
}

// Text is appended, not assigned, so the path comes out whole even when it is delivered in several
// pieces, "ext" and then "/a" giving "ext/a". The descriptions, names and parameters below gather
// their text in the same way.
bool CXMLEltParse_product_release_extensionpath::HandleCharData(const CBWString& rStrCharData) {
  m_strExtensionPath.append(rStrCharData);
  return true;
}

// The path is handed over here because only at the end of the element is its text known to be
// complete. An element without text still calls SetExtension, with an empty path.
bool CXMLEltParse_product_release_extensionpath::HandleEnd() {
  if (BW_IS_NULL(m_spRelease)) return false;
  // A release that has a path keeps it; the release logs the refusal and the document goes on.
  m_spRelease->SetExtension(m_strExtensionPath, false);
  return true;
}

// ---- <layer> of a release ----

CXMLElementParserPtr CXMLEltParse_product_release_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                                const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_layer>(spParentParser, spRelease);
}

CXMLEltParse_product_release_layer::CXMLEltParse_product_release_layer(const CXMLElementParserPtr& spParentParser,
                                                                       const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

// Takes a layer in one of two forms. With a directory, the layer lies in that folder, its hash is
// optional and its size is only checked. Without one, hash and size are both required and the
// layer is created from the hash in the folder GetHashLayerFolder gives. A directory wins when all
// three attributes are present.
bool CXMLEltParse_product_release_layer::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  // The product is reached through the release, which got it at creation, and supplies the folder
  // that both forms of layer start from.
  const CProductPtr spProduct = m_spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;

  CBWString strName;
  CBWString strDirectory;
  CBWString strHash;
  CBWString strSize;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_NAME, &strName},
                                          {STR_ATTR_DIRECTORY, &strDirectory},
                                          {STR_ATTR_HASH, &strHash},
                                          {STR_ATTR_SIZE, &strSize}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;

  CLayerPtr spLayer;
  if (!strDirectory.empty()) {
    // The size of an explicit layer is checked but not kept: such a layer has size 0.
    uint64_t uUnusedSize = 0;
    // A size may be left out here, but one that is present must be readable: a bad number refuses
    // the layer even though its value is then dropped.
    if (!strSize.empty() && !ReadLayerSize(strSize, STR_ATTR_SIZE, STR_ELT_NAME, uUnusedSize)) return false;
    CBWString strLayerDir;
    // The check looks at the text as it stands in the document, before it is joined to the product
    // folder. After joining and normalizing, a path with ".." steps would no longer show that it
    // had them, so the order must stay.
    if (!ReadLayerDirectory(IsAllowedLayerDirectory(strDirectory), strDirectory, spProduct->GetProductDirectory(),
                            strLayerDir))
      return false;
    spLayer = CLayer::CreateFromExplicitDir(strLayerDir, strHash, 0);
  } else {
    // The hash identifies the layer and nothing else gives its size, so one without the other is
    // not enough. With only a hash the message names both ways to write the element.
    if (strHash.empty() || strSize.empty()) {
      BW_LOG_ERROR(VELMORA, "<%s> requires attribute '%s' or attributes '%s' and '%s'.", STR_ELT_NAME.c_str(),
                   STR_ATTR_DIRECTORY.c_str(), STR_ATTR_HASH.c_str(), STR_ATTR_SIZE.c_str());
      return false;
    }
    uint64_t uSize = 0;
    if (!ReadLayerSize(strSize, STR_ATTR_SIZE, STR_ELT_NAME, uSize)) return false;
    CBWString strHashLayerFolder;
    if (!GetHashLayerFolder(spProduct, strHashLayerFolder)) return false;
    spLayer = CLayer::CreateFromHash(strHashLayerFolder, strHash, uSize);
  }
  if (BW_CREATE_FAILED(spLayer)) return false;
  // The same layer named again, by the document of another save of the same files read into
  // the same release: it is already there.
  const CNamedLayerPtr spKnown = m_spRelease->GetNamedLayer(strName);
  // Name and hash must both match. The layer already in the release is kept, and the directory and
  // size of the new one are ignored. An empty hash proves nothing about the content, so such a
  // layer goes on to AddLayer, as does one with a known name and a different hash, and a refusal
  // there fails the element.
  if (spKnown && !spLayer->GetHash().empty() && spKnown->GetHash() == spLayer->GetHash()) return true;
  const CNamedLayerPtr spNamedLayer = CNamedLayer::Create(strName, spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  if (BW_CALL_FAILED(m_spRelease->AddLayer(spNamedLayer))) return false;
  return true;
}

bool CXMLEltParse_product_release_layer::HandleEnd() { return true; }

// An explicit layer folder comes from the document, which may be a warehouse reply: it
// must stay inside the product folder, since the folder is later written and removed.
bool CXMLEltParse_product_release_layer::IsAllowedLayerDirectory(const CBWString& strDirectory) const {
  return IsSafeRelativeContentPath(strDirectory);
}

// Gives the folder that CreateFromHash receives, here the product folder itself. It cannot fail as
// written, but the caller checks the result, so an implementation that has to look the folder up
// can report failure.
bool CXMLEltParse_product_release_layer::GetHashLayerFolder(const CProductPtr& spProduct, CBWString& strFolder) const {
  strFolder = spProduct->GetProductDirectory();
  return true;
}

// ---- <locale> ----

CXMLElementParserPtr CXMLEltParse_product_release_locale::Create(const CXMLElementParserPtr& spParentParser,
                                                                 const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_locale>(spParentParser, spRelease);
}

CXMLEltParse_product_release_locale::CXMLEltParse_product_release_locale(const CXMLElementParserPtr& spParentParser,
                                                                         const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

// Both parts are attributes and there is no text to wait for, so the locale is added to the
// release at the start and nothing is left to do at the end.
bool CXMLEltParse_product_release_locale::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  CBWString strName;
  CBWString strValue;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_NAME, &strName}, {STR_ATTR_VALUE, &strValue}}))
    return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_VALUE, strValue)) return false;
  if (BW_CALL_FAILED(m_spRelease->AddLocale(strName, strValue))) return false;
  return true;
}

bool CXMLEltParse_product_release_locale::HandleEnd() { return true; }

// ---- <playable> ----

CXMLElementParserPtr CXMLEltParse_product_release_playable::Create(const CXMLElementParserPtr& spParentParser,
                                                                   const CReleasePtr& spRelease) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable>(spParentParser, spRelease);
}

CXMLEltParse_product_release_playable::CXMLEltParse_product_release_playable(const CXMLElementParserPtr& spParentParser,
                                                                             const CReleasePtr& spRelease)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spRelease(spRelease) {}

// Builds the playable from its attributes but does not add it to the release yet, as its names,
// layers and parameters follow as child elements. Owner, type, name and version must be present;
// the hash is passed on as it is, even when empty, and the creation time is optional.
bool CXMLEltParse_product_release_playable::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spRelease)) return false;
  CBWString strHash;
  CBWString strOwner;
  CBWString strType;
  CBWString strName;
  CBWString strVersion;
  CBWString strCreateTime;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME,
                                         {{STR_ATTR_HASH, &strHash},
                                          {STR_ATTR_OWNER, &strOwner},
                                          {STR_ATTR_TYPE, &strType},
                                          {STR_ATTR_NAME, &strName},
                                          {STR_ATTR_VERSION, &strVersion},
                                          {STR_ATTR_CREATE_TIME, &strCreateTime}}))
    return false;
  if (!RequireOwnerOrVersion(mapAttribs, STR_ATTR_OWNER, strOwner)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_TYPE, strType)) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  if (!RequireOwnerOrVersion(mapAttribs, STR_ATTR_VERSION, strVersion)) return false;
  PlayableType eType = PLAYABLE_TYPE_COUNT;
  if (!CContentDocReader::ReadPlayableTypeAttribute(strType, STR_ATTR_TYPE, STR_ELT_NAME, eType)) return false;

  const CPlayablePtr spPlayable =
      CPlayable::Create(m_spRelease, strHash, strName, CVLVersion(strVersion), strOwner, eType);
  if (BW_IS_NULL(spPlayable)) return false;
  // Only an absent time is let through. One that is present but that the playable does not accept
  // refuses the element.
  if (!strCreateTime.empty() && !spPlayable->SetCreateTime(strCreateTime)) {
    CContentDocReader::LogIsInvalidValue(strCreateTime, STR_ATTR_CREATE_TIME, STR_ELT_NAME);
    return false;
  }
  // Stored only after every check has passed. If the start was refused the member stays null, and
  // HandleChildElement and HandleEnd refuse in turn instead of working on a half-made playable.
  m_spPlayable = spPlayable;
  return true;
}

// Decides whether the finished playable enters the release. It is left out, with a log line and a
// true result, when one of its layers was not found or when it is a save and saves are kept
// elsewhere. Leaving it out needs no undoing, because nothing has added it to the release before
// this point.
bool CXMLEltParse_product_release_playable::HandleEnd() {
  if (BW_IS_NULL(m_spRelease)) return false;
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (m_bSkipPlayable) {
    BW_LOG_ERROR(VELMORA, "Skipping playable because of parse errors. release=%s name=%s hash=%s",
                 m_spRelease->GetVersion().ToString().c_str(), m_spPlayable->GetName().c_str(),
                 m_spPlayable->GetHash().c_str());
    // True and not false, since dropping the playable is a normal outcome and the rest of the
    // document should still be read.
    return true;
  }
  const CProductPtr spProduct = m_spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;

  // Loaded once into a local so that both comparisons below judge the same value, even if the
  // shared setting changes meanwhile.
  const int nSavesLocation = CProduct::ms_eSavesLocation.load();
  // Two conditions must hold: this kind of handler skips such saves, and the location is the user
  // folder or any value from 6 up. A location of 6 or 7 is therefore treated like
  // SAVES_IN_USER_DIR.
  const bool bSavesElsewhere =
      SkipsSavesKeptElsewhere() && (nSavesLocation == CProduct::SAVES_IN_USER_DIR || nSavesLocation >= 6);
  const PlayableType eType = m_spPlayable->GetType();
  // Only save types are affected. Other playables of the same release are added whatever the saves
  // location is.
  if (bSavesElsewhere && IsSaveType(eType)) {
    BW_LOG_WARN(VELMORA,
                "Skipping save playable named '%s' with hash '%s' because the loading of this product (%s) says "
                "saves are not in the product.",
                m_spPlayable->GetName().c_str(), m_spPlayable->GetHash().c_str(), spProduct->GetName().c_str());
    return true;
  }
  if (BW_CALL_FAILED(m_spRelease->AddPlayable(m_spPlayable))) return false;
  return true;
}

CXMLElementParserPtr CXMLEltParse_product_release_playable::HandleChildElement(const CBWString& rStrName) {
  if (BW_IS_NULL(m_spPlayable)) return nullptr;
  if (rStrName == CXMLEltParse_product_release_playable_description::STR_ELT_NAME)
    return CXMLEltParse_product_release_playable_description::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_release_playable_layer::STR_ELT_NAME) return CreateLayer();
  if (rStrName == CXMLEltParse_product_release_playable_name::STR_ELT_NAME)
    return CXMLEltParse_product_release_playable_name::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_release_playable_clientplayable::STR_ELT_NAME)
    return CXMLEltParse_product_release_playable_clientplayable::Create(shared_from_this(), m_spPlayable);
  if (rStrName == CXMLEltParse_product_release_playable_parameters::STR_ELT_NAME)
    return CXMLEltParse_product_release_playable_parameters::Create(shared_from_this(), m_spPlayable);
  CContentDocReader::LogNotValidChild(rStrName, STR_ELT_NAME);
  return nullptr;
}

// The attribute map is not used in this form: owner and version are simply required. HandleStart
// calls it for these two attributes only, while type and name go straight to RequireAttribute, so
// the rule for owner and version can be varied on its own.
bool CXMLEltParse_product_release_playable::RequireOwnerOrVersion(const AttribMap& /*mapAttribs*/,
                                                                  const CBWString& strAttr,
                                                                  const CBWString& strValue) const {
  return CContentDocReader::RequireAttribute(STR_ELT_NAME, strAttr, strValue);
}

CXMLElementParserPtr CXMLEltParse_product_release_playable::CreateLayer() {
  // The skip flag goes by reference, so a layer handler can mark this playable as unusable and
  // HandleEnd sees it. This handler must outlive the layer handlers it makes, since they keep the
  // reference.
  return CXMLEltParse_product_release_playable_layer::Create(shared_from_this(), m_spPlayable, m_bSkipPlayable);
}

// ---- <description> ----

CXMLElementParserPtr CXMLEltParse_product_release_playable_description::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable_description>(spParentParser, spPlayable);
}

CXMLEltParse_product_release_playable_description::CXMLEltParse_product_release_playable_description(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable) {}

// The locale is kept in a member because it is needed again in HandleEnd, when the text it belongs
// to is complete.
bool CXMLEltParse_product_release_playable_description::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_LOCALE, &m_strLocale}})) return false;
  return CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_LOCALE, m_strLocale);
}

bool CXMLEltParse_product_release_playable_description::HandleCharData(const CBWString& rStrCharData) {
  m_strDescription.append(rStrCharData);
  return true;
}

// An empty description is passed on like any other, unlike a localized name, which must have text.
bool CXMLEltParse_product_release_playable_description::HandleEnd() {
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (BW_CALL_FAILED(m_spPlayable->AddLocalizedDescription(m_strLocale, m_strDescription))) return false;
  return true;
}

// ---- <layer> of a playable ----

CXMLElementParserPtr CXMLEltParse_product_release_playable_layer::Create(const CXMLElementParserPtr& spParentParser,
                                                                         const CPlayablePtr& spPlayable,
                                                                         bool& rbSkipPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable_layer>(spParentParser, spPlayable, rbSkipPlayable);
}

CXMLEltParse_product_release_playable_layer::CXMLEltParse_product_release_playable_layer(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable, bool& rbSkipPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable), m_rbSkipPlayable(rbSkipPlayable) {}

// Looks the layer up by name in the playable's release and adds the release's own layer object to
// the playable, so both share it and nothing is copied. A name the release does not know marks the
// playable for skipping; the other failures here return false.
bool CXMLEltParse_product_release_playable_layer::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  CBWString strName;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_NAME, &strName}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_NAME, strName)) return false;
  const CReleasePtr spRelease = m_spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  const CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayer(strName);
  if (BW_IS_NULL(spNamedLayer)) {
    // One bad playable must not make the whole document unreadable: drop only the playable.
    BW_LOG_ERROR(VELMORA, "Couldn't resolve layer '%s'", strName.c_str());
    // The flag belongs to the parent playable handler and is never cleared here, so one unknown
    // layer is enough. Later layers that do resolve are still added to the playable, but its
    // HandleEnd then drops the whole of it.
    m_rbSkipPlayable = true;
    return true;
  }
  // Runs before the layer is attached, so a layer that cannot be prepared does not end up in the
  // playable. This failure refuses the element and does not merely skip the playable.
  if (!PrepareNamedLayer(spNamedLayer)) return false;
  if (BW_CALL_FAILED(m_spPlayable->AddLayer(spNamedLayer))) return false;
  return true;
}

bool CXMLEltParse_product_release_playable_layer::HandleEnd() { return true; }

// ---- <name> ----

CXMLElementParserPtr CXMLEltParse_product_release_playable_name::Create(const CXMLElementParserPtr& spParentParser,
                                                                        const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable_name>(spParentParser, spPlayable);
}

CXMLEltParse_product_release_playable_name::CXMLEltParse_product_release_playable_name(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable) {}

bool CXMLEltParse_product_release_playable_name::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_LOCALE, &m_strLocale}})) return false;
  return CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_LOCALE, m_strLocale);
}

bool CXMLEltParse_product_release_playable_name::HandleCharData(const CBWString& rStrCharData) {
  m_strName.append(rStrCharData);
  return true;
}

bool CXMLEltParse_product_release_playable_name::HandleEnd() {
  if (BW_IS_NULL(m_spPlayable)) return false;
  // A localized name without text would give that locale nothing to show, so the element is
  // refused and not ignored. The check must wait until the end, since before that the text may
  // simply not have arrived yet.
  if (m_strName.empty()) {
    BW_LOG_ERROR(VELMORA, "Playable has %s tag but contains no name text.", STR_ELT_NAME.c_str());
    return false;
  }
  if (BW_CALL_FAILED(m_spPlayable->AddLocalizedName(m_strLocale, m_strName))) return false;
  return true;
}

// ---- <client-playable> ----

CXMLElementParserPtr CXMLEltParse_product_release_playable_clientplayable::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable_clientplayable>(spParentParser, spPlayable);
}

CXMLEltParse_product_release_playable_clientplayable::CXMLEltParse_product_release_playable_clientplayable(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable) {}

// Records which playable a save was made from, by hash only. The playable meant may not have been
// read yet, so the release handler turns the hash into a link when the release ends.
bool CXMLEltParse_product_release_playable_clientplayable::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  CBWString strHash;
  if (!CContentDocReader::ReadAttributes(mapAttribs, STR_ELT_NAME, {{STR_ATTR_HASH, &strHash}})) return false;
  if (!CContentDocReader::RequireAttribute(STR_ELT_NAME, STR_ATTR_HASH, strHash)) return false;
  if (BW_CALL_FAILED(m_spPlayable->SetSavedFromPlayableHash(strHash))) return false;
  return true;
}

bool CXMLEltParse_product_release_playable_clientplayable::HandleEnd() { return true; }

// ---- <parameters> ----

CXMLElementParserPtr CXMLEltParse_product_release_playable_parameters::Create(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spParentParser)) return nullptr;
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  return std::make_shared<CXMLEltParse_product_release_playable_parameters>(spParentParser, spPlayable);
}

CXMLEltParse_product_release_playable_parameters::CXMLEltParse_product_release_playable_parameters(
    const CXMLElementParserPtr& spParentParser, const CPlayablePtr& spPlayable)
    : CXMLElementParser(STR_ELT_NAME, spParentParser), m_spPlayable(spPlayable) {}

// The parameters are the element's text alone. An attribute here is refused, as for the extension
// path, so that content put in the wrong place is noticed and not lost.
bool CXMLEltParse_product_release_playable_parameters::HandleStart(AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spPlayable)) return false;
  return CContentDocReader::RefuseAttributes(mapAttribs, STR_ELT_NAME);
}

bool CXMLEltParse_product_release_playable_parameters::HandleCharData(const CBWString& rStrCharData) {
  m_strParameters.append(rStrCharData);
  return true;
}

// Replaces the playable's parameters in one call once all the text is in. An element without text
// sets them to an empty string and does not fail by itself.
bool CXMLEltParse_product_release_playable_parameters::HandleEnd() {
  if (BW_IS_NULL(m_spPlayable)) return false;
  if (BW_CALL_FAILED(m_spPlayable->SetParameters(m_strParameters))) return false;
  return true;
}
