// CPocketServerStartInfo: what "start_pocket" tells a pocket server: where the content lives
// and where it comes from, which playable of which product to run, under which pocket ID,
// and where the game's server accepts players. A plain value, copied member by member.
#pragma once

#include <cstdint>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/warehouse/cw_connect_data.h"

class CPocketServerStartInfo {
 public:
  // The pocket ID names the memcache entry "/pocket-info/<id>", whose key may be at most
  // 250 bytes and hold no white space or control characters.
  static constexpr size_t MAX_POCKET_ID_LENGTH = 237;

  CPocketServerStartInfo() = default;
  CPocketServerStartInfo(const CBWString& rStrContentDir, const CCWConnectData& rCWConnectData, bool bForceUpdate,
                         const CBWString& rStrProductName, const CBWString& rStrPlayableHash,
                         const CBWString& rStrLocale, const CBWString& rStrPocketID, const CBWString& rStrListenHost,
                         int32_t nListenPort);

  // Reads the ten members of "start_pocket" in their order, then checks the ports and the
  // pocket ID. The first failure ends the reading: false, its text in *pStrError when given.
  bool FromJSON(const json::Object& rObject, CBWString* pStrError);

  // True when the text can name a memcache entry: at most MAX_POCKET_ID_LENGTH bytes, no
  // white space and no control characters.
  static bool IsValidPocketID(const CBWString& rStrPocketID);

  const CBWString& GetContentDir() const { return m_strContentDir; }
  const CCWConnectData& GetCWConnectData() const { return m_objCWConnectData; }
  bool ForceUpdate() const { return m_bForceUpdate; }
  const CBWString& GetProductName() const { return m_strProductName; }
  const CBWString& GetPlayableHash() const { return m_strPlayableHash; }
  const CBWString& GetLocale() const { return m_strLocale; }
  const CBWString& GetPocketID() const { return m_strPocketID; }
  const CBWString& GetListenHost() const { return m_strListenHost; }
  int32_t GetListenPort() const { return m_nListenPort; }

 private:
  CBWString m_strContentDir;
  CCWConnectData m_objCWConnectData;
  bool m_bForceUpdate = false;
  CBWString m_strProductName;
  CBWString m_strPlayableHash;
  CBWString m_strLocale;
  CBWString m_strPocketID;
  CBWString m_strListenHost;
  int32_t m_nListenPort = 0;
};
