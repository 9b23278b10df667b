/*
 * Fills the start information of a pocket server, either from ready values through the constructor
 * or from a JSON object through FromJSON. Only FromJSON checks the ports and the pocket ID; the
 * constructor takes its arguments as they are. FromJSON writes into the members while it reads, so
 * after a false result the object may be partly filled and should not be used.
 */
#include "core/pocket/pocket_server_start_info.h"

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

CPocketServerStartInfo::CPocketServerStartInfo(const CBWString& rStrContentDir, const CCWConnectData& rCWConnectData,
                                               bool bForceUpdate, const CBWString& rStrProductName,
                                               const CBWString& rStrPlayableHash, const CBWString& rStrLocale,
                                               const CBWString& rStrPocketID, const CBWString& rStrListenHost,
                                               int32_t nListenPort)
    : m_strContentDir(rStrContentDir),
      m_objCWConnectData(rCWConnectData),
      m_bForceUpdate(bForceUpdate),
      m_strProductName(rStrProductName),
      m_strPlayableHash(rStrPlayableHash),
      m_strLocale(rStrLocale),
      m_strPocketID(rStrPocketID),
      m_strListenHost(rStrListenHost),
      m_nListenPort(nListenPort) {
  BW_LOG_INFO(VELMORA, "Content dir: %s", m_strContentDir.c_str());
  BW_LOG_INFO(VELMORA, "Product name: %s", m_strProductName.c_str());
  BW_LOG_INFO(VELMORA, "Playable hash: %s", m_strPlayableHash.c_str());
}

// The length is counted in bytes, not characters. An empty text passes, since there is no byte to
// refuse.
bool CPocketServerStartInfo::IsValidPocketID(const CBWString& rStrPocketID) {
  if (rStrPocketID.size() > MAX_POCKET_ID_LENGTH) return false;
  for (const char ch : rStrPocketID) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below. With the
    // cast, the two UTF-8 bytes of "é" (0xC3 0xA9) pass.
    const unsigned char uch = static_cast<unsigned char>(ch);
    if (uch <= 0x20 || uch == 0x7f) return false;
  }
  return true;
}

bool CPocketServerStartInfo::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "directory", m_strContentDir, pStrError))) return false;
  // Host and port wait in locals until every check has passed, so a failed read leaves
  // m_objCWConnectData as it was.
  CBWString strCWHost;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "cw_host", strCWHost, pStrError))) return false;
  int32_t nCWPort = -1;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "cw_port", nCWPort, pStrError))) return false;
  // The one optional member: when it is absent, m_bForceUpdate keeps its value, false in a new
  // object.
  if (JSON_HasProperty(rObject, "force_update")) {
    if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "force_update", m_bForceUpdate, pStrError))) return false;
  }
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "product_name", m_strProductName, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "playable_hash", m_strPlayableHash, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "locale", m_strLocale, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "pocket_id", m_strPocketID, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "listen_host", m_strListenHost, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "listen_port", m_nListenPort, pStrError))) return false;
  if (BW_CHECK_FAILED(nCWPort > 0)) {
    if (pStrError != nullptr) *pStrError = CBWString::FormatString("Invalid content warehouse port: %d", nCWPort);
    return false;
  }
  // Unlike the warehouse port, which must be above 0, a listen port of 0 is accepted; -1 is
  // refused.
  if (BW_CHECK_FAILED(m_nListenPort >= 0)) {
    if (pStrError != nullptr) *pStrError = CBWString::FormatString("Invalid listen port: %d", m_nListenPort);
    return false;
  }
  // The ID becomes part of a memcache command line: white space or a line end in it would
  // change the command.
  if (BW_CHECK_FAILED(IsValidPocketID(m_strPocketID))) {
    if (pStrError != nullptr)
      *pStrError = CBWString::FormatString(
          "Invalid pocket ID: it must be at most %d bytes without white space or control characters.",
          static_cast<int>(MAX_POCKET_ID_LENGTH));
    return false;
  }
  m_objCWConnectData.Copy(CCWConnectData(strCWHost, nCWPort, CProxyCredentials()));
  return true;
}
