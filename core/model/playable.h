// CPlayable: what a player launches, one entry of a release naming its content as an
// ordered list of named layers, with a kind, owner, parameters, localized texts, a
// creation time and an identity hash computed from its content.
//
// Used by one thread at a time, with the product tree it belongs to. Always held by
// CPlayablePtr; the release owns the playable and the playable links back weakly. A save
// may hold the playable it was saved from strongly (that one is never the save's owner).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/named_layer.h"
#include "core/model/playable_type.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"

class CPlayableDesc;
class CPlayableRef;
class CValidationOutput;

using CPlayableRefPtr = std::shared_ptr<CPlayableRef>;

class CPlayable : public std::enable_shared_from_this<CPlayable> {
 public:
  using LayerVec = std::vector<CNamedLayerPtr>;
  // Ordered byte-wise by locale (the identity hash depends on this order).
  using LocalizedTextMap = std::map<CBWString, CBWString>;
  // A UTC time with microseconds; empty means "not a date-time".
  using TimeStamp = std::optional<std::chrono::sys_time<std::chrono::microseconds>>;

  CPlayable(const CPlayable&) = delete;
  CPlayable& operator=(const CPlayable&) = delete;

  // A new playable of the release; not added to it (CRelease::AddPlayable does that).
  static CPlayablePtr Create(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
                             const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType);
  static CPlayablePtr Create(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
                             const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType,
                             const CBWString& rStrParameters);

  const CBWString& GetHash() const { return m_strHash; }
  const CBWString& GetName() const { return m_strName; }
  const CVLVersion& GetVersion() const { return m_objVersion; }
  const CBWString& GetOwner() const { return m_strOwner; }
  PlayableType GetType() const { return m_eType; }
  const TimeStamp& GetCreateTime() const { return m_timeCreate; }
  const CBWString& GetParameters() const { return m_strParameters; }
  const LayerVec& GetLayers() const { return m_vecLayers; }
  const CPlayablePtr& GetSavedFromPlayable() const { return m_spSavedFromPlayable; }
  const LocalizedTextMap& GetLocalizedNames() const { return m_mapLocalizedNames; }
  const LocalizedTextMap& GetLocalizedDescriptions() const { return m_mapLocalizedDescriptions; }

  // The owning release, or empty (with a report) once it is gone.
  CReleasePtr GetRelease() const;
  // The playable whose client runs this one: the saved-from playable once linked, else itself.
  CPlayablePtr GetClientPlayable();
  // The first layer of a save or autosave.
  CNamedLayerPtr GetNamedSaveLayer() const;
  CLayerPtr GetSaveLayer() const;
  // The full path of the game module, found through the layers.
  bool GetExtensionPath(CBWString& rStrExtPath) const;
  bool GetPlayableDesc(CPlayableDesc& rDesc) const;
  // A reference that finds this playable again: by hash when known, else by name.
  CPlayableRefPtr CreateRef() const;
  bool GetLocalizedName(const CBWString& rStrLocale, CBWString& rStrName) const;
  bool GetLocalizedDescription(const CBWString& rStrLocale, CBWString& rStrDescription) const;
  // YYYYMMDDTHHMMSS[.ffffff], or "not-a-date-time".
  CBWString GetCreateTimeAsString() const;
  CBWString GetSavedFromPlayableHash();

  bool AddLocalizedName(const CBWString& rStrLocale, const CBWString& rStrName);
  bool AddLocalizedDescription(const CBWString& rStrLocale, const CBWString& rStrDescription);
  bool SetParameters(const CBWString& rStrParameters);
  // Parses the form GetCreateTimeAsString writes.
  bool SetCreateTime(const CBWString& rStrTime);
  bool SetCreateTimeToNow();
  bool SetSavedFromPlayableHash(const CBWString& rStrHash);
  bool SetSavedFromPlayable(const CPlayablePtr& spPlayable);
  // Drops the client-playable link, so that GetClientPlayable answers this playable (a save
  // with parameters of its own runs as itself).
  void ClearClientPlayable();
  bool ResolveSavedFromPlayable();
  bool AddLayer(const CNamedLayerPtr& spNamedLayer);
  bool RemoveLayer(const CNamedLayerPtr& spNamedLayer);
  // Takes over the content of another copy of this playable, binding its layers by name.
  bool UpdatePlayable(const CPlayablePtr& spPlayable);
  // A copy in the same release, not added to it.
  CPlayablePtr Clone() const;
  // A copy in another release, added to it together with the layers it lacks.
  CPlayablePtr Clone(const CReleasePtr& spRelease) const;

  bool UpdateHash();
  bool ComputeHash(CBWString& rStrHash) const;
  // Mismatches go into the output; the result is false only when the check could not run.
  bool Validate(CValidationOutput& rOutput, bool bValidateLayers) const;
  bool ValidateWithoutLayers(CValidationOutput& rOutput) const { return Validate(rOutput, false); }

 private:
  CPlayable(const CReleasePtr& spRelease, const CBWString& rStrHash, const CBWString& rStrName,
            const CVLVersion& objVersion, const CBWString& rStrOwner, PlayableType eType,
            const CBWString& rStrParameters);

  // Links the save to the playable it was saved from; the stored hash is emptied.
  // False, without linking, when the playable was saved (directly or through others) from
  // this one: the shared pointers would hold each other and never be freed.
  bool LinkSavedFromPlayable(const CPlayablePtr& spPlayable);

  std::weak_ptr<CRelease> m_wpRelease;
  CBWString m_strHash;
  CBWString m_strName;
  CVLVersion m_objVersion;
  CBWString m_strOwner;
  PlayableType m_eType;
  TimeStamp m_timeCreate;
  CBWString m_strSavedFromPlayableHash;
  CPlayablePtr m_spSavedFromPlayable;
  CPlayablePtr m_spClientPlayable;
  CBWString m_strParameters;
  LayerVec m_vecLayers;
  LocalizedTextMap m_mapLocalizedDescriptions;
  LocalizedTextMap m_mapLocalizedNames;
};

// The module file under the first layer named "Bin" that has it, else under the last layer
// that has it (with a warning); false, with the output untouched, when no layer has it.
bool GetExtensionPath(const CPlayable::LayerVec& vecLayers, const CBWString& rStrExtension, CBWString& rStrExtPath);
