// CVelmoraToolkit: the core library's platform services, static members only: the system
// content locator, the programs' paths and launching, the CA file, and the system's proxy
// credentials (cache, keychain and prompt).
//
// Thread-safe: the locator is built once, on first use, before any caller sees it, and is
// only read afterwards; the credential cache is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "common/text/bw_string.h"
#include "core/model/content_locator.h"
#include "core/model/system_content_roots.h"

class CBWRegistryValue;
class CProxyCredentials;
class CWakeEvent;
namespace platform {
class Keychain;
}

class CVelmoraToolkit {
 public:
  CVelmoraToolkit() = delete;

  // "Brackwater Software": the maker's folder inside each Application Support folder.
  static const CBWString g_strNameBrackwater;

  // The process-wide locator over the machine's content root, then the user's; see
  // CSystemContentRoots::GetSystemContentLocator.
  static const CContentLocator& GetSystemContentLocator() { return CSystemContentRoots::GetSystemContentLocator(); }
  // The roots that locator is built from, in the same order; see
  // CSystemContentRoots::GetSystemContentRoots.
  static CBWString::StringList GetSystemContentRoots() { return CSystemContentRoots::GetSystemContentRoots(); }

  // Program paths and launching.

  // "velmora_content_librarian": the librarian service's executable.
  static const CBWString g_strLibrarianExeFilename;
  // "velmora_game_client": the game client's executable.
  static const CBWString g_strGameExeFilename;
  // "ca-cert.pem": the CA bundle that TLS peers are verified against.
  static const CBWString g_strCAFilename;

  // The folder of the running program's executable.
  static bool GetExecutableDir(CBWString& strExecutableDir);
  // The toolkit folder that holds the installed programs: the machine's (/usr/lib/velmora)
  // when it exists, else the user's (~/.local/lib/velmora). False when neither exists.
  static bool GetVelmoraToolkitDir(CBWString& strToolkitDir);
  // A copy beside the running program wins over the one in the toolkit folder.
  static bool GetContentLibrarianExePath(CBWString& strContentLibrarianExePath);
  static bool GetVelmoraGameExePath(CBWString& strGameClientExePath);
  // Start the program and return without waiting for it. True means the program was
  // started (a child that then cannot run it exits quietly), not that it runs.
  static bool LaunchContentLibrarian();
  static bool LaunchVelmoraGame(int nPortToConnectTo);
  // "ca-cert.pem" under rStrContentDir when given (which must exist), else in the system
  // content roots (the user's first); then beside the running executable.
  static bool GetCAFilePath(CBWString& strCAFile, const CBWString& rStrContentDir);
  // Creates the user's maker folder and stores its path in the preference value.
  static bool InitSystemContentDir(CBWRegistryValue& objContentDirValue);
  static int GetCurrentProcessID();

  // System proxy credentials.

  // Credentials for the proxy named by rStrHost ("scheme://server:port" or a shorter form)
  // that asked for rStrRealm. pProxyCredentials holds the credentials tried last (empty
  // when none) and receives those to try next. Answers from the cache, then the keychain,
  // then asks the user (blocking only this thread); false when the user cancels or
  // nothing can be found. Signalling pCancel (may be null; from any thread) ends a prompt
  // that is open: the call then returns false at once.
  static bool GetSystemProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                        CProxyCredentials* pProxyCredentials, const CWakeEvent* pCancel = nullptr);
  static bool GetCachedProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                        CProxyCredentials* pProxyCredentials);
  static bool CacheProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                    const CProxyCredentials& rProxyCredentials);

  // Keychain protocol codes.
  static constexpr uint32_t PROTOCOL_HTTP_PROXY = 0x68747078;   // 'htpx'
  static constexpr uint32_t PROTOCOL_HTTPS_PROXY = 0x68747378;  // 'htsx'
  static constexpr uint32_t PROTOCOL_SOCKS = 0x736f7820;        // 'sox '

  // The keychain protocol code of a scheme; 0 (and a log line) for an unknown one.
  static uint32_t GetKeychainProtocolTypeConstant(const CBWString& strScheme);
  // Splits a proxy host text into its keychain protocol code, server and port.
  static bool ParseProxyHost(const CBWString& rStrHost, uint32_t* peProtocol, CBWString* pStrServer, int* pnPort);

  // Uses the given keychain instead of the user's (tests only; null restores it).
  static void SetKeychainForTesting(std::shared_ptr<platform::Keychain> spKeychain);
};
