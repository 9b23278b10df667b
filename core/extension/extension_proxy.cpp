// CExtension: the proxy callbacks of interface 2. A module that opens connections of its own
// reaches the network the way the rest of the system does: the same proxy settings, and the
// same credential cache, keychain and prompt.
#include <mutex>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"
#include "core/warehouse/chromium_setup.h"
#include "core/warehouse/lib_chromium.h"
#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"

namespace {

std::mutex g_mutexProxySources;
CExtension::ProxyCredentialSource g_fnCredentialSource;  // guarded by g_mutexProxySources
CExtension::ProxyServerSource g_fnServerSource;          // guarded by g_mutexProxySources

bool GetCredentials(const CBWString& strHost, const CBWString& strRealm, CProxyCredentials* pCredentials) {
  CExtension::ProxyCredentialSource fnSource;
  {
    std::lock_guard<std::mutex> lock(g_mutexProxySources);
    fnSource = g_fnCredentialSource;
  }
  if (fnSource) return fnSource(strHost, strRealm, pCredentials);
  return CVelmoraToolkit::GetSystemProxyCredentials(strHost, strRealm, pCredentials);
}

// Called with the calling thread's loop reference held.
bool ResolveProxy(const char* szURL, CProxyResolver::ProxyServer* pServer) {
  CExtension::ProxyServerSource fnSource;
  {
    std::lock_guard<std::mutex> lock(g_mutexProxySources);
    fnSource = g_fnServerSource;
  }
  if (fnSource) return fnSource(szURL, pServer);
  CProxyResolver objProxyResolver;
  return objProxyResolver.ResolveProxy(szURL, pServer);
}

// A host string that is not logged: it may hold a secret.
VX2Char* AllocSecretString(const CBWString& strValue) {
  VX2Char* szValue = CExtension::VL2_AllocString(nullptr, strValue.size());
  if (BW_CREATE_FAILED(szValue)) return nullptr;
  strValue.copy(szValue, strValue.size());
  szValue[strValue.size()] = '\0';
  return szValue;
}

const char* ProtocolOf(int eType) {
  switch (eType) {
    case CProxyResolver::PROXY_TYPE_NONE:
      BW_LOG_WARN(VELMORA_EXTENSION, "No proxy type given, trying direct connection.");
      return "direct";
    case CProxyResolver::PROXY_TYPE_DIRECT:
      return "direct";
    case CProxyResolver::PROXY_TYPE_HTTPS:
      return "https";
    case CProxyResolver::PROXY_TYPE_HTTP:
      return "http";
    case CProxyResolver::PROXY_TYPE_SOCKS4:
      return "socks4";
    case CProxyResolver::PROXY_TYPE_SOCKS5:
      return "socks5";
    case CProxyResolver::PROXY_TYPE_OTHER:
      BW_LOG_WARN(VELMORA_EXTENSION, "Unknown proxy type given, trying direct connection.");
      return "direct";
    default:
      BW_LOG_WARN(VELMORA_EXTENSION, "Unknown proxy type %d, trying direct connection.", eType);
      return "direct";
  }
}

}  // namespace

void CExtension::SetProxySourcesForTesting(ProxyCredentialSource fnCredentials, ProxyServerSource fnServer) {
  std::lock_guard<std::mutex> lock(g_mutexProxySources);
  g_fnCredentialSource = std::move(fnCredentials);
  g_fnServerSource = std::move(fnServer);
}

bool CExtension::VL2_GetProxyCredentials(void* pvContext, const VX2Char* szProxyHost, const VX2Char* szProxyRealm,
                                         VX2ProxyCredentials* pProxyCredentials) {
  if (BW_IS_NULL_ARG(szProxyHost) || BW_IS_NULL_ARG(szProxyRealm) || BW_IS_NULL_ARG(pProxyCredentials)) return false;

  // The credentials the module used last, so that a repeated request after a rejection
  // asks again instead of giving the same answer.
  CProxyCredentials objCredentials(Helper_ToCBWString(pProxyCredentials->m_szUsername),
                                   Helper_ToCBWString(pProxyCredentials->m_szPassword));
  const CBWString strHost = Helper_ToCBWString(szProxyHost);
  const CBWString strRealm = Helper_ToCBWString(szProxyRealm);
  if (!GetCredentials(strHost, strRealm, &objCredentials)) {
    BW_REPORT(ReportCallFailed, "CVelmoraToolkit::GetSystemProxyCredentials(strHost, strRealm, &objCredentials)");
    return false;
  }
  // The module frees both with VL2_FreeString; what it passed in stays its own.
  pProxyCredentials->m_szUsername = AllocSecretString(objCredentials.m_strUsername);
  pProxyCredentials->m_szPassword = AllocSecretString(objCredentials.m_strPassword);
  return true;
}

VX2Char* CExtension::VL2_GetProxyServerForURL(void* pvContext, const VX2Char* szURL) {
  if (BW_IS_NULL_ARG(szURL)) return nullptr;
  if (BW_CHECK_FAILED(CLibChromium::VerifyInitialized())) return nullptr;

  CChromiumSetup::InitThread();
  CProxyResolver::ProxyServer objProxyServer;
  const bool bResolved = ResolveProxy(szURL, &objProxyServer);
  CChromiumSetup::CleanupThread();
  if (!bResolved) {
    BW_REPORT(ReportCallFailed, "objProxyResolver.ResolveProxy(szURL, &objProxyServer)");
    return nullptr;
  }

  const CBWString strProtocol = ProtocolOf(objProxyServer.eType);
  BW_LOG_INFO(VELMORA_EXTENSION, "For URL %s found proxy with protocol '%s', host %s and port %d", szURL,
              strProtocol.c_str(), objProxyServer.strHost.c_str(), objProxyServer.nPort);
  if (strProtocol == "direct") return HelperVL2_AllocString(pvContext, strProtocol);
  return HelperVL2_AllocString(
      pvContext,
      CBWString::FormatString("%s://%s:%d", strProtocol.c_str(), objProxyServer.strHost.c_str(), objProxyServer.nPort));
}
