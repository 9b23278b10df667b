// CSavePlayableDesc: the request to add a new saved game: the save playable to create and
// what is needed to build it from the playable that was running when the game saved.
//
// A plain value, copied between the pocket, the librarian client and the librarian; it
// travels as JSON in the librarian's add-save request.
#pragma once

#include <unordered_set>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/model/playable_desc.h"

class CSavePlayableDesc {
 public:
  using LayerDirSet = std::unordered_set<CBWString>;

  // JSON keys.
  static constexpr const char* SZ_PRODUCT = "product";
  static constexpr const char* SZ_RELEASE = "release";
  static constexpr const char* SZ_PLAYABLE_OWNER = "playable_owner";
  static constexpr const char* SZ_PLAYABLE_TYPE = "playable_type";
  static constexpr const char* SZ_PLAYABLE_NAME = "playable_name";
  static constexpr const char* SZ_PLAYABLE_VERSION = "playable_version";
  static constexpr const char* SZ_PLAYABLE_PARAMS = "playable_params";
  static constexpr const char* SZ_RUNNING_PLAYABLE_HASH = "running_playable_hash";
  static constexpr const char* SZ_SAVED_FROM_PLAYABLE_HASH = "saved_from_playable_hash";
  static constexpr const char* SZ_SAVE_LAYER_DIR = "save_layer_dir";
  static constexpr const char* SZ_LAYER_DIRS_TO_KEEP = "layer_dirs_to_keep";
  static constexpr const char* SZ_LOCALE = "locale";
  static constexpr const char* SZ_SAVE_NAME = "save_name";
  static constexpr const char* SZ_SAVE_DESC = "save_desc";

  CSavePlayableDesc() = default;
  CSavePlayableDesc(const CPlayableDesc& rPlayableDesc, const CBWString& rStrPlayableParams,
                    const CBWString& rStrRunningPlayableHash, const CBWString& rStrSavedFromPlayableHash,
                    const CBWString& rStrSaveLayerDir, const LayerDirSet& setLayerDirsToKeep,
                    const CBWString& rStrLocale, const CBWString& rStrSaveName, const CBWString& rStrSaveDesc);
  CSavePlayableDesc(const CSavePlayableDesc&) = default;
  CSavePlayableDesc& operator=(const CSavePlayableDesc&) = default;
  ~CSavePlayableDesc() = default;

  const CPlayableDesc& GetPlayableDesc() const { return m_objPlayableDesc; }
  const CBWString& GetPlayableParams() const { return m_strPlayableParams; }
  const CBWString& GetRunningPlayableHash() const { return m_strRunningPlayableHash; }
  const CBWString& GetSavedFromPlayableHash() const { return m_strSavedFromPlayableHash; }
  const CBWString& GetSaveLayerDir() const { return m_strSaveLayerDir; }
  const LayerDirSet& GetLayerDirsToKeep() const { return m_setLayerDirsToKeep; }
  const CBWString& GetLocale() const { return m_strLocale; }
  const CBWString& GetSaveName() const { return m_strSaveName; }
  const CBWString& GetSaveDesc() const { return m_strSaveDesc; }

  // True when the folder is the same file-system object as one of the folders to keep.
  bool KeepLayerDir(const CBWString& rStrDirectory) const;

  // All fourteen keys; the playable hash is not carried.
  bool ToJSON(json::Object& rJSONObject) const;
  // Fills the fields in key order; after a failure the fields read so far stay changed.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError);

  // "product=%s release=%s name=%s"
  CBWString ToDebugString() const;

 private:
  CPlayableDesc m_objPlayableDesc;
  CBWString m_strPlayableParams;
  CBWString m_strRunningPlayableHash;
  CBWString m_strSavedFromPlayableHash;
  CBWString m_strSaveLayerDir;
  LayerDirSet m_setLayerDirsToKeep;
  CBWString m_strLocale;
  CBWString m_strSaveName;
  CBWString m_strSaveDesc;
};
