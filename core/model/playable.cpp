/*
 * Holds one playable of a release: its identity, texts, ordered layers and the playable it was
 * saved from. The release is held weakly, so each call that needs it locks it first and fails when
 * it is gone. The saved-from playable is known either by hash or by link: setting one clears the
 * other, and ResolveSavedFromPlayable turns a hash into a link. The identity hash is computed from
 * the other fields on request, so changes to them must be followed by UpdateHash. Cloning and
 * updating tie the layers to those of a release.
 */
#include "core/model/playable.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "common/logging/validation_output.h"
#include "common/logging/verify.h"
#include "core/model/content_path.h"
#include "core/model/playable_desc.h"
#include "core/model/playable_ref.h"
#include "core/model/release.h"

namespace {

using Microseconds = std::chrono::microseconds;

const char* const kBinLayerName = "Bin";
// Stands for an unset time in both directions: GetCreateTimeAsString writes it and ParseIsoBasic
// reads it.
const char* const kNotADateTime = "not-a-date-time";

// Reads exactly nCount decimal digits at rPos.
bool ReadDigits(const std::string& str, size_t& rPos, size_t nCount, int& nValue) {
  // rPos moves on only after a full run of digits, but nValue may already be overwritten when the
  // call fails.
  if (rPos + nCount > str.size()) return false;
  nValue = 0;
  for (size_t i = 0; i < nCount; ++i) {
    const char ch = str[rPos + i];
    if (ch < '0' || ch > '9') return false;
    nValue = nValue * 10 + (ch - '0');
  }
  rPos += nCount;
  return true;
}

// ISO 8601 basic date-time, YYYYMMDDTHHMMSS with an optional fraction after '.' or ','.
bool ParseIsoBasic(const std::string& str, CPlayable::TimeStamp& timeOut) {
  // Parsing succeeds here with an empty time, so a caller that needs a real one must look at
  // timeOut as well as the result.
  if (str == kNotADateTime) {
    timeOut.reset();
    return true;
  }
  size_t nPos = 0;
  int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
  if (!ReadDigits(str, nPos, 4, nYear) || !ReadDigits(str, nPos, 2, nMonth) || !ReadDigits(str, nPos, 2, nDay)) {
    return false;
  }
  // The length is tested before the character is read; the increment then steps past the 'T'.
  if (nPos >= str.size() || str[nPos++] != 'T') return false;
  if (!ReadDigits(str, nPos, 2, nHour) || !ReadDigits(str, nPos, 2, nMinute) || !ReadDigits(str, nPos, 2, nSecond)) {
    return false;
  }
  int64_t nMicros = 0;
  if (nPos < str.size()) {
    // Nothing but a fraction may follow the seconds, so a zone suffix such as 'Z' is refused.
    if (str[nPos] != '.' && str[nPos] != ',') return false;
    ++nPos;
    const size_t nStart = nPos;
    // The first digit counts 100000 microseconds and each later one a tenth of that: ".25" gives 2
    // * 100000 + 5 * 10000 = 250000. After six digits the scale has become 0, yet further
    // characters must still be digits.
    int64_t nScale = 100000;
    for (; nPos < str.size(); ++nPos) {
      if (str[nPos] < '0' || str[nPos] > '9') return false;
      nMicros += (str[nPos] - '0') * nScale;  // digits beyond microseconds add nothing
      nScale /= 10;
    }
    // A separator with no digit after it is refused.
    if (nPos == nStart) return false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{nYear}, std::chrono::month{static_cast<unsigned>(nMonth)},
                                        std::chrono::day{static_cast<unsigned>(nDay)}};
  // The digits alone allow impossible values: ok() refuses month 13 or 30 February, and the rest
  // keeps the time within one day, so second 60 is refused too. timeOut is untouched on failure.
  if (!ymd.ok() || nHour > 23 || nMinute > 59 || nSecond > 59) return false;
  timeOut = std::chrono::sys_days{ymd} + std::chrono::hours{nHour} + std::chrono::minutes{nMinute} +
            std::chrono::seconds{nSecond} + Microseconds{nMicros};
  return true;
}

CBWString FormatIsoBasic(const std::chrono::sys_time<Microseconds>& time) {
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // second before the epoch is 31 December 1969, 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss<Microseconds> hms{time - days};
  CBWString strOut = CBWString::FormatString(
      "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  const auto nMicros = hms.subseconds().count();
  // Six digits with leading zeros keep the place value: 2500 microseconds become ".002500", which
  // ParseIsoBasic reads back as 2500. A whole second gets no fraction.
  if (nMicros != 0) strOut += CBWString::FormatString(".%06lld", static_cast<long long>(nMicros));
  return strOut;
}

// "lib" taken off the file name of the path, or put in front of it.
CBWString ToggleLibPrefix(const CBWString& rStrExtension) {
  // Byte for byte, so that a path that is no valid text is refused when used, not cut.
  const std::filesystem::path pathExtension(std::string(rStrExtension.data(), rStrExtension.size()));
  std::string strFile = pathExtension.filename().string();
  // Only the file name changes and the folder stays: "bin/libgame.so" becomes "bin/game.so", and
  // "bin/game.so" becomes "bin/libgame.so".
  strFile = strFile.rfind("lib", 0) == 0 ? strFile.substr(3) : "lib" + strFile;
  return fs_to_string(pathExtension.parent_path() / strFile);
}

}  // namespace

// ---- creation and links

CPlayable::CPlayable(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
                     const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType,
                     const CBWString& rStrParameters)
    : m_wpRelease(spRelease),
      m_strHash(rStrHash),
      m_strName(rStrName),
      m_objVersion(objVersion),
      m_strOwner(rStrOwner),
      m_eType(eType),
      m_strParameters(rStrParameters) {}

CPlayablePtr CPlayable::Create(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
                               const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType) {
  return Create(spRelease, rStrHash, rStrName, objVersion, rStrOwner, eType, CBWString());
}

// The hash is stored as given, neither computed nor compared here; UpdateHash and Validate do
// that. The new playable points to its release but is not added to it: that is a separate call to
// the release's AddPlayable.
CPlayablePtr CPlayable::Create(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
                               const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType,
                               const CBWString& rStrParameters) {
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  return CPlayablePtr(new CPlayable(spRelease, rStrHash, rStrName, objVersion, rStrOwner, eType, rStrParameters));
}

// The shared pointer returned keeps the release alive while the caller works with it. Null means
// the release is gone, which is reported here, so callers in this class just return.
CReleasePtr CPlayable::GetRelease() const {
  CReleasePtr spRelease = m_wpRelease.lock();
  if (BW_IS_NULL(spRelease)) return nullptr;
  return spRelease;
}

// The playable this one was saved from once LinkSavedFromPlayable has linked it, else this one
// itself. shared_from_this needs the object to be held by a shared pointer already, as Create sees
// to.
CPlayablePtr CPlayable::GetClientPlayable() {
  if (m_spClientPlayable) return m_spClientPlayable;
  return shared_from_this();
}

// ---- queries

CNamedLayerPtr CPlayable::GetNamedSaveLayer() const {
  if (m_eType != PLAYABLE_TYPE_SAVE && m_eType != PLAYABLE_TYPE_AUTO_SAVE) {
    BW_LOG_ERROR(VELMORA, "Playable is not a save: %s", m_strHash.c_str());
    return nullptr;
  }
  if (m_vecLayers.empty()) {
    BW_LOG_ERROR(VELMORA, "Playable has no layers: %s", m_strHash.c_str());
    return nullptr;
  }
  // A save's content is its first layer, so the order of the AddLayer calls matters for saves.
  const CNamedLayerPtr& spNamedLayer = m_vecLayers.front();
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  return spNamedLayer;
}

CLayerPtr CPlayable::GetSaveLayer() const {
  const CNamedLayerPtr spNamedLayer = GetNamedSaveLayer();
  if (BW_IS_NULL(spNamedLayer)) return nullptr;
  const CLayerPtr& spLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spLayer)) return nullptr;
  return spLayer;
}

// Searches the layers in order for the file. One in the "Bin" layer wins at once; otherwise the
// last layer that has it wins, with a warning. With the file in layers "A" and "B" but not in
// "Bin", the path in "B" is returned. rStrExtPath is untouched when nothing is found.
bool GetExtensionPath(const CPlayable::LayerVec& vecLayers, const CBWString& rStrExtension, CBWString& rStrExtPath) {
  // The module path comes from product documents and warehouse replies: it must stay
  // inside the layer folder it is looked up in.
  if (!IsSafeRelativeContentPath(rStrExtension)) {
    BW_LOG_ERROR(VELMORA, "Refusing extension path '%s': it must be relative and stay inside its layer",
                 rStrExtension.c_str());
    return false;
  }
  bool bFound = false;
  for (const CNamedLayerPtr& pNamedLayer : vecLayers) {
    if (BW_IS_NULL(pNamedLayer)) continue;
    const CLayerPtr& pLayer = pNamedLayer->GetLayer();
    if (BW_IS_NULL(pLayer)) continue;
    CBWString strCandidate;
    // A path that cannot be joined counts as not found in this layer, and the search goes on.
    if (!fs_join(pLayer->GetLayerDir(), rStrExtension, strCandidate) || !fs_exists(strCandidate)) continue;
    rStrExtPath = strCandidate;
    bFound = true;
    // Any other layer only provides a fallback, which a later "Bin" may still replace.
    if (pNamedLayer->GetName() == kBinLayerName) return true;
  }
  if (!bFound) return false;
  BW_LOG_WARN(VELMORA, "Found '%s' but not in '%s'", rStrExtension.c_str(), kBinLayerName);
  return true;
}

bool CPlayable::GetExtensionPath(CBWString& rStrExtPath) const {
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return false;
  const CBWString& rStrExtension = spRelease->GetExtension();
  if (!BW_CALL_FAILED(::GetExtensionPath(m_vecLayers, rStrExtension, rStrExtPath))) return true;

  // Module file names differ by a "lib" prefix between platforms: try the other form.
  const CBWString strToggled = ToggleLibPrefix(rStrExtension);
  // The toggled path goes through the same check for staying inside the layer as the first one.
  // The leading "::" is needed because the member of the same name hides the free function.
  if (::GetExtensionPath(m_vecLayers, strToggled, rStrExtPath)) return true;
  BW_REPORT(ReportCallFailed, "::GetExtensionPath(m_vecLayers, pathExtension.file_string(), rStrExtPath)");
  BW_LOG_ERROR(VELMORA, "Couldn't find extension path in any layers: '%s'", rStrExtension.c_str());
  return false;
}

// Needs both the release and its product alive; rDesc is written only once both are at hand. Two
// versions go in, the release's and the playable's own, so their order in the call matters.
bool CPlayable::GetPlayableDesc(CPlayableDesc& rDesc) const {
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return false;
  const CProductPtr spProduct = spRelease->GetProduct();
  if (!spProduct) return false;
  rDesc = CPlayableDesc(spProduct->GetName(), spRelease->GetVersion(), m_strHash, m_strOwner, m_eType, m_strName,
                        m_objVersion);
  return true;
}

// The hash identifies the playable by itself, so it is preferred and needs no release. Without one
// the reference is made of the release version, owner, type, name and playable version.
CPlayableRefPtr CPlayable::CreateRef() const {
  if (!m_strHash.empty()) return CPlayableRef_Hash::Create(m_strHash);
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return nullptr;
  return CPlayableRef_Name::Create(spRelease->GetVersion(), m_strOwner, m_eType, m_strName, m_objVersion);
}

// Looks up exactly the locale given, with no fallback to another. rStrName keeps its value when
// there is no entry, so a caller can put a default in it beforehand.
bool CPlayable::GetLocalizedName(const CBWString& rStrLocale, CBWString& rStrName) const {
  const auto it = m_mapLocalizedNames.find(rStrLocale);
  if (it == m_mapLocalizedNames.end()) return false;
  rStrName = it->second;
  return true;
}

bool CPlayable::GetLocalizedDescription(const CBWString& rStrLocale, CBWString& rStrDescription) const {
  const auto it = m_mapLocalizedDescriptions.find(rStrLocale);
  if (it == m_mapLocalizedDescriptions.end()) return false;
  rStrDescription = it->second;
  return true;
}

CBWString CPlayable::GetCreateTimeAsString() const {
  if (!m_timeCreate) return kNotADateTime;
  return FormatIsoBasic(*m_timeCreate);
}

// A link is asked for its hash at the time of the call, so a later UpdateHash on the linked
// playable shows here. Without a link it is the stored hash, which may be empty.
CBWString CPlayable::GetSavedFromPlayableHash() {
  if (m_spSavedFromPlayable && m_spSavedFromPlayable.get() != this) return m_spSavedFromPlayable->GetHash();
  return m_strSavedFromPlayableHash;
}

// ---- changes

bool CPlayable::AddLocalizedName(const CBWString& rStrLocale, const CBWString& rStrName) {
  // emplace leaves an existing entry alone, so the first name for a locale stays and a second is
  // refused.
  if (!m_mapLocalizedNames.emplace(rStrLocale, rStrName).second) {
    BW_LOG_ERROR(VELMORA, "Playable already has name for locale '%s'", rStrLocale.c_str());
    return false;
  }
  return true;
}

bool CPlayable::AddLocalizedDescription(const CBWString& rStrLocale, const CBWString& rStrDescription) {
  if (!m_mapLocalizedDescriptions.emplace(rStrLocale, rStrDescription).second) {
    BW_LOG_ERROR(VELMORA, "Playable already has description for locale '%s'", rStrLocale.c_str());
    return false;
  }
  return true;
}

bool CPlayable::SetParameters(const CBWString& rStrParameters) {
  if (!m_strParameters.empty()) {
    BW_LOG_WARN(VELMORA, "Playable already has parameters '%s' set - changing to '%s'.", m_strParameters.c_str(),
                rStrParameters.c_str());
  }
  m_strParameters = rStrParameters;
  return true;
}

bool CPlayable::SetCreateTime(const CBWString& rStrTime) {
  TimeStamp objTime;
  // A text with a zero character inside is refused whatever the parser made of it.
  if (!ParseIsoBasic(rStrTime.GetUTF8(), objTime) || rStrTime.find('\0') != CBWString::npos) {
    BW_LOG_ERROR(VELMORA, "Failed to parse '%s' as a date-time.", rStrTime.c_str());
    return false;
  }
  // The parser accepts "not-a-date-time", but it cannot be set here: a caller that passes on the
  // text of an unset time gets false, and the time held so far stays.
  if (!objTime) {
    BW_REPORT(ReportCheckFailed, "!objTime.is_not_a_date_time()");
    return false;
  }
  m_timeCreate = objTime;
  return true;
}

bool CPlayable::SetCreateTimeToNow() {
  // Cut to whole seconds, so that FormatIsoBasic writes it without a fraction.
  m_timeCreate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return true;
}

bool CPlayable::SetSavedFromPlayableHash(const CBWString& rStrHash) {
  if (!m_strSavedFromPlayableHash.empty()) {
    BW_LOG_WARN(VELMORA, "Playable already has saved from playable hash '%s' set - changing to '%s'.",
                m_strSavedFromPlayableHash.c_str(), rStrHash.c_str());
  }
  if (m_spSavedFromPlayable) {
    BW_LOG_WARN(VELMORA, "Playable already has saved from playable. Changing to saved from playable hash '%s'.",
                rStrHash.c_str());
  }
  BW_LOG_INFO(VELMORA, "Setting the saved from hash for playable '%s' to '%s'", m_strName.c_str(), rStrHash.c_str());
  m_strSavedFromPlayableHash = rStrHash;
  // The links go with the old source: GetSavedFromPlayableHash prefers a link and would otherwise
  // go on answering with the former playable. An empty hash therefore clears the relation
  // altogether.
  m_spSavedFromPlayable.reset();
  m_spClientPlayable.reset();
  return true;
}

// Follows the saved-from links back from spPlayable and refuses if they reach this playable. If B
// was saved from A, linking A to B walks B, then A, and stops there; linking A to itself stops at
// the first step. A ring of shared pointers would never be freed, and this very walk would not
// end. A refusal changes nothing. The callers have ruled out null.
bool CPlayable::LinkSavedFromPlayable(const CPlayablePtr& spPlayable) {
  for (const CPlayable* pLink = spPlayable.get(); pLink != nullptr; pLink = pLink->m_spSavedFromPlayable.get()) {
    if (pLink != this) continue;
    BW_LOG_ERROR(VELMORA, "Playable '%s' cannot be saved from '%s': that playable is saved from it", m_strName.c_str(),
                 spPlayable->GetName().c_str());
    return false;
  }
  m_spSavedFromPlayable = spPlayable;
  m_spClientPlayable = spPlayable;
  m_strSavedFromPlayableHash.clear();
  return true;
}

bool CPlayable::SetSavedFromPlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  if (!m_strSavedFromPlayableHash.empty() || m_spSavedFromPlayable) {
    BW_LOG_WARN(VELMORA, "Playable already has saved from playable.");
  }
  return LinkSavedFromPlayable(spPlayable);
}

// True does not promise a link: when the source cannot be had for a reason that is no failure, the
// hash stays stored and the call can be repeated. False means a release or product that is gone, a
// failed load or a refused link.
bool CPlayable::ResolveSavedFromPlayable() {
  if (m_strSavedFromPlayableHash.empty()) return true;
  if (m_spSavedFromPlayable) BW_LOG_WARN(VELMORA, "Playable already has saved from playable.");
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return false;

  // The release is asked first, so a playable it already holds is linked without reading a save
  // folder.
  CPlayablePtr spSavedFromPlayable = spRelease->GetPlayableByHash(m_strSavedFromPlayableHash);
  if (!spSavedFromPlayable) {
    // With saves kept elsewhere nothing is looked for on disk, and the hash stays as it is.
    if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation)) return true;
    const CProductPtr spProduct = spRelease->GetProduct();
    if (!spProduct) return false;
    // A walk that reads every save links them once it has read them all (CProduct::ReadSaves).
    if (spProduct->IsReadingEverySave()) return true;
    BW_LOG_INFO(VELMORA, "Resolving playable by hash: %s", m_strSavedFromPlayableHash.c_str());
    // Only a save has a folder to be read from: a release's playable that an update has
    // replaced is gone, which is no fault of this save.
    if (!spProduct->HasSaveFolder(m_strSavedFromPlayableHash)) {
      BW_LOG_INFO(VELMORA, "The playable %s that %s was saved from is no longer installed",
                  m_strSavedFromPlayableHash.c_str(), m_strHash.c_str());
      return true;
    }
    if (BW_CALL_FAILED(spProduct->LoadSavePlayableFromHash(m_strSavedFromPlayableHash))) return false;
    // The load hands back only success, so the release is asked again. A save that still is not
    // found there is reported, but is no failure.
    spSavedFromPlayable = spRelease->GetPlayableByHash(m_strSavedFromPlayableHash);
    if (BW_IS_NULL(spSavedFromPlayable)) return true;
  }
  return LinkSavedFromPlayable(spSavedFromPlayable);
}

// Appends without looking for duplicates. The order counts: it decides the save layer, the search
// for the extension and the hash.
bool CPlayable::AddLayer(const CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  m_vecLayers.push_back(spNamedLayer);
  return true;
}

// Compares pointers, not names, so another object with the same name and layer does not match.
// Only the first match is removed, and the loop ends there because erase invalidates the iterator.
bool CPlayable::RemoveLayer(const CNamedLayerPtr& spNamedLayer) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return false;
  for (auto it = m_vecLayers.begin(); it != m_vecLayers.end(); ++it) {
    if (*it != spNamedLayer) continue;
    m_vecLayers.erase(it);
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Couldn't find layer.");
  return false;
}

// Takes over the identity, texts and saved-from hash of spPlayable but stays in its own release.
// The layers are this release's own of the same names, so they must have been added to it before;
// a name it lacks ends the update with false.
bool CPlayable::UpdatePlayable(const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return false;

  m_strHash = spPlayable->m_strHash;
  m_strName = spPlayable->m_strName;
  m_objVersion = spPlayable->m_objVersion;
  m_strOwner = spPlayable->m_strOwner;
  m_eType = spPlayable->m_eType;
  m_timeCreate = spPlayable->m_timeCreate;
  m_strParameters = spPlayable->m_strParameters;
  m_mapLocalizedNames = spPlayable->m_mapLocalizedNames;
  m_mapLocalizedDescriptions = spPlayable->m_mapLocalizedDescriptions;

  // A link on the other copy arrives here as its hash.
  const CBWString strSavedFromHash = spPlayable->GetSavedFromPlayableHash();
  // The hash had to be read before this: if the source is this playable, dropping the link first
  // would lose it. With the links gone, the setter below does not warn about replacing one.
  m_spSavedFromPlayable.reset();
  m_spClientPlayable.reset();
  SetSavedFromPlayableHash(strSavedFromHash);

  const LayerVec vecSourceLayers = spPlayable->m_vecLayers;  // the source may be this playable
  m_vecLayers.clear();
  for (const CNamedLayerPtr& spNamedLayer : vecSourceLayers) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CNamedLayerPtr spReleaseLayer = spRelease->GetNamedLayer(spNamedLayer->GetName());
    if (BW_IS_NULL(spReleaseLayer)) return false;
    m_vecLayers.push_back(spReleaseLayer);
  }
  return true;
}

// The copy belongs to the same release and shares the named layer objects, so re-binding one of
// them shows in both playables. It is not added to the release.
CPlayablePtr CPlayable::Clone() const {
  const CReleasePtr spRelease = GetRelease();
  if (!spRelease) return nullptr;
  const CPlayablePtr spClone = Create(spRelease, m_strHash, m_strName, CVLVersion(m_objVersion.ToString()), m_strOwner,
                                      m_eType, m_strParameters);
  if (BW_IS_NULL(spClone)) return nullptr;
  for (const CNamedLayerPtr& spNamedLayer : m_vecLayers) {
    if (BW_IS_NULL(spNamedLayer)) return nullptr;
    if (BW_CALL_FAILED(spClone->AddLayer(spNamedLayer))) return nullptr;
  }
  return spClone;
}

// Copies the playable into another release and adds it there, together with the layers whose names
// that release lacks.
CPlayablePtr CPlayable::Clone(const CReleasePtr& spRelease) const {
  if (BW_IS_NULL_ARG(spRelease)) return nullptr;
  const CProductPtr spProduct = spRelease->GetProduct();
  if (!spProduct) return nullptr;
  const CPlayablePtr spClone = Create(spRelease, m_strHash, m_strName, CVLVersion(m_objVersion.ToString()), m_strOwner,
                                      m_eType, m_strParameters);
  if (BW_IS_NULL(spClone)) return nullptr;

  for (const CNamedLayerPtr& spNamedLayer : m_vecLayers) {
    if (BW_IS_NULL(spNamedLayer)) return nullptr;
    if (spRelease->GetNamedLayer(spNamedLayer->GetName())) {
      if (BW_CALL_FAILED(spClone->AddLayer(spNamedLayer))) return nullptr;
      continue;
    }
    const CLayerPtr& spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) return nullptr;
    // The new layer has the same hash and size but is created for the target product's directory,
    // since the source layer may belong to another product.
    const CLayerPtr spNewLayer =
        CLayer::CreateFromHash(spProduct->GetProductDirectory(), spLayer->GetHash(), spLayer->GetSize());
    if (BW_CREATE_FAILED(spNewLayer)) return nullptr;
    const CNamedLayerPtr spNewNamedLayer = CNamedLayer::Create(spNamedLayer->GetName(), spNewLayer);
    if (BW_CREATE_FAILED(spNewNamedLayer)) return nullptr;
    if (BW_CALL_FAILED(spClone->AddLayer(spNewNamedLayer))) return nullptr;
    if (BW_CALL_FAILED(spRelease->AddLayer(spNewNamedLayer))) return nullptr;
  }
  // The clone joins the release last, so a failure further up leaves no playable there with only
  // part of its layers.
  if (BW_CALL_FAILED(spRelease->AddPlayable(spClone))) return nullptr;
  return spClone;
}

// ---- identity and validation

bool CPlayable::UpdateHash() {
  // Nothing else in this class calls this: after adding a layer or a localized text or changing
  // the parameters, the stored hash is out of date until the caller does.
  if (BW_CALL_FAILED(ComputeHash(m_strHash))) return false;
  return true;
}

bool CPlayable::ComputeHash(CBWString& rStrHash) const {
  // The order of the texts is part of the identity stored in documents and at the warehouse.
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(m_strName))) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(m_strOwner))) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(m_strParameters))) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(ToString(m_eType)))) return false;
  if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(m_objVersion.ToString()))) return false;
  // The entries are hashed in the map's own order, so equal contents must be walked in the same
  // order to give the same hash.
  for (const auto& [strLocale, strName] : m_mapLocalizedNames) {
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strLocale))) return false;
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strName))) return false;
  }
  for (const auto& [strLocale, strDescription] : m_mapLocalizedDescriptions) {
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strLocale))) return false;
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(strDescription))) return false;
  }
  // Only the layers' hashes and their order count, not their names or folders. The creation time
  // and the saved-from playable are not part of the identity either.
  for (const CNamedLayerPtr& spNamedLayer : m_vecLayers) {
    if (BW_IS_NULL(spNamedLayer)) return false;
    const CLayerPtr& spLayer = spNamedLayer->GetLayer();
    if (BW_IS_NULL(spLayer)) return false;
    if (BW_CALL_FAILED(hasher.ConsumeRawUTF8String(spLayer->GetHash()))) return false;
  }
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  // Written only after every step has succeeded. The old hash is not among the texts, so
  // UpdateHash can pass m_strHash itself as the output.
  rStrHash = hasher.GetHash();
  return true;
}

// The result says whether the checks could be carried out, not whether the playable is valid: a
// wrong hash still returns true, and the caller must look at the errors in rOutput.
bool CPlayable::Validate(CValidationOutput& rOutput, bool bValidateLayers) const {
  // The output may already hold errors of other playables. With 2 before and one hash mismatch
  // here, 3 > 2 adds the closing "invalid" line; with no new error it is left out.
  const size_t nErrorsBefore = rOutput.GetErrors().size();
  if (bValidateLayers) {
    for (const CNamedLayerPtr& spNamedLayer : m_vecLayers) {
      if (BW_IS_NULL(spNamedLayer)) return false;
      const CLayerPtr& spLayer = spNamedLayer->GetLayer();
      if (BW_IS_NULL(spLayer)) return false;
      if (BW_CALL_FAILED(spLayer->ValidateHashes(rOutput))) return false;
    }
  }
  CBWString strComputedHash;
  if (BW_CALL_FAILED(ComputeHash(strComputedHash))) return false;
  const CBWString& strVersion = m_objVersion.ToString();
  if (m_strHash != strComputedHash) {
    rOutput.AddError(CBWString::FormatString("Playable hash does not match computed hash: %s %s", m_strName.c_str(),
                                             strVersion.c_str()));
  }
  if (rOutput.GetErrors().size() > nErrorsBefore) {
    rOutput.AddError(CBWString::FormatString("Playable is invalid: %s %s", m_strName.c_str(), strVersion.c_str()));
  }
  return true;
}
