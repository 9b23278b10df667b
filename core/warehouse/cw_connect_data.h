// CCWConnectData: where the content warehouse is (host and port) and the proxy credentials
// to reach it with; what a client tells the librarian with each request that needs the
// warehouse.
//
// A plain value without locks, copied freely; objects shared between threads are guarded by
// their owners. Its JSON keys sit flat in the request object beside the request's own.
#pragma once

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/warehouse/proxy_credentials.h"

class CCWConnectData {
 public:
  static constexpr const char* SZ_CW_HOST = "cw_host";
  static constexpr const char* SZ_CW_PORT = "cw_port";

  CCWConnectData() = default;
  CCWConnectData(const CBWString& rStrCWHost, int nCWPort, const CProxyCredentials& rProxyCredentials);
  CCWConnectData(const CCWConnectData& rOther) = default;
  CCWConnectData& operator=(const CCWConnectData& rOther) = default;

  void Copy(const CCWConnectData& rOther);

  // "cw_host", "cw_port", then the credentials' keys (none when there are no credentials).
  bool ToJSON(json::Object& rJSONObject) const;
  // Host and port are required, the credentials optional; members read before a failure
  // keep their new values.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError);

  friend bool operator==(const CCWConnectData& a, const CCWConnectData& b) {
    return a.m_strCWHost == b.m_strCWHost && a.m_nCWPort == b.m_nCWPort &&
           a.m_objProxyCredentials == b.m_objProxyCredentials;
  }
  friend bool operator!=(const CCWConnectData& a, const CCWConnectData& b) { return !(a == b); }

  CBWString m_strCWHost;
  int m_nCWPort = -1;  // -1 when unknown
  CProxyCredentials m_objProxyCredentials;
};
