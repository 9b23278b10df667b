// CVelmoraToolkit: the system's proxy credentials, from the per-process cache, the user's
// keychain or the user.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/credential_prompt.h"
#include "platform/keychain.h"

namespace {

// Credentials by (proxy host text, realm); entries are added or overwritten, never removed.
std::mutex s_mutexProxyCredentials;
// Shared by the whole process and guarded by s_mutexProxyCredentials. The key holds the host text
// exactly as the caller gave it, not its parsed form, so "proxy" and "proxy:80" are two entries
// even though both parse to the same server and port.
std::map<std::pair<CBWString, CBWString>, CProxyCredentials> s_mapProxyCredentials;

// Guards only the pointer below, which can be replaced while other threads fetch a keychain.
std::mutex g_mutexKeychain;
std::shared_ptr<platform::Keychain> g_spKeychainForTesting;

// Hands out a shared_ptr by value, so the caller's keychain stays alive after the lock is
// released, even if the testing one is replaced meanwhile. The keychain operations themselves run
// outside this lock.
std::shared_ptr<platform::Keychain> Keychain() {
  std::lock_guard<std::mutex> lock(g_mutexKeychain);
  return g_spKeychainForTesting ? g_spKeychainForTesting : platform::UserKeychain();
}

// The prompt program's answers are at most this long, terminator included.
constexpr size_t nCredStringSize = 512;

// Unpacks the four bytes of the code, highest byte first, into exactly four characters: 0x41424344
// gives "ABCD". The brace list makes a string of fixed length, so a zero byte would be kept rather
// than end it.
std::string ProtocolText(uint32_t eProtocol) {
  return {static_cast<char>(eProtocol >> 24), static_cast<char>(eProtocol >> 16), static_cast<char>(eProtocol >> 8),
          static_cast<char>(eProtocol)};
}

// Search, password look-up and save all build their key here, so an entry saved for a protocol,
// server and port is found again by the same three values.
platform::InternetPasswordKey KeychainKey(uint32_t eProtocol, const CBWString& strServer, int nPort) {
  return {ProtocolText(eProtocol), strServer.GetUTF8(), nPort};
}

// False covers both "no entry" and "search failed", and strUsername is left untouched in either
// case; only the log tells the two apart.
bool GetKeychainUsername(uint32_t eProtocol, const CBWString& strServer, int nPort, CBWString& strUsername) {
  std::string strAccount;
  std::string strError;
  const platform::KeychainResult eResult =
      Keychain()->FindAccount(KeychainKey(eProtocol, strServer, nPort), strAccount, strError);
  if (eResult == platform::KeychainResult::kFound) {
    strUsername = CBWString(strAccount.data(), strAccount.size());
    return true;
  }
  // Having no entry is an ordinary outcome and stays silent here. Any other result, a refused
  // authorization included, is reported as an error.
  if (eResult != platform::KeychainResult::kNotFound) {
    BW_REPORT(ReportCheckFailed, "result == KeychainResult::kFound");
    BW_LOG_ERROR(VELMORA, "Keychain search failed: %s", strError.c_str());
  }
  return false;
}

// Works in two steps, because the password look-up needs an account name: first the account stored
// for the key, then that account's password. rCredentials is written only when both succeed.
bool GetKeychainProxyCredentials(uint32_t eProtocol, const CBWString& strServer, int nPort,
                                 CProxyCredentials& rCredentials) {
  CBWString strUsername;
  if (!GetKeychainUsername(eProtocol, strServer, nPort, strUsername)) {
    BW_LOG_INFO(VELMORA, "No username found for protocol 0x%08X and at %s:%d", static_cast<unsigned int>(eProtocol),
                strServer.c_str(), nPort);
    return false;
  }
  std::string strPassword;
  std::string strError;
  const platform::KeychainResult eResult =
      Keychain()->FindPassword(KeychainKey(eProtocol, strServer, nPort), strUsername.GetUTF8(), strPassword, strError);
  switch (eResult) {
    case platform::KeychainResult::kFound:
      rCredentials = CProxyCredentials(strUsername, CBWString(strPassword.data(), strPassword.size()));
      return true;
    // A refusal is logged as information, not as a failed check; GetSystemProxyCredentials then
    // goes on to ask the user.
    case platform::KeychainResult::kNotAuthorized:
      BW_LOG_INFO(VELMORA, "Not authorized to get password for username '%s'", strUsername.c_str());
      return false;
    case platform::KeychainResult::kNotFound:
      BW_LOG_INFO(VELMORA, "No password found for username '%s'", strUsername.c_str());
      return false;
    case platform::KeychainResult::kError:
      break;
  }
  // Every other case has returned, so only a real keychain error gets here.
  BW_REPORT(ReportCheckFailed, "eResult == KeychainResult::kFound");
  BW_LOG_ERROR(VELMORA, "Keychain look-up failed: %s", strError.c_str());
  return false;
}

bool SaveKeychainProxyCredentials(uint32_t eProtocol, const CBWString& strServer, int nPort,
                                  const CProxyCredentials& rCredentials) {
  std::string strError;
  const platform::KeychainResult eResult =
      Keychain()->Save(KeychainKey(eProtocol, strServer, nPort), rCredentials.m_strUsername.GetUTF8(),
                       rCredentials.m_strPassword.GetUTF8(), strError);
  // For a save, kFound is the success value as well.
  if (eResult == platform::KeychainResult::kFound) return true;
  if (eResult == platform::KeychainResult::kNotAuthorized) {
    BW_LOG_INFO(VELMORA, "Not authorized to set password.");
    return false;
  }
  BW_REPORT(ReportCheckFailed, "eResult == KeychainResult::kFound");
  BW_LOG_ERROR(VELMORA, "Keychain save failed: %s", strError.c_str());
  return false;
}

// A text the prompt program answered: UTF-8 and shorter than nCredStringSize.
bool AnswerText(const std::string& strAnswer, CBWString& strOut) {
  // The limit counts a terminator, so 511 bytes pass and 512 are refused. The UTF-8 test has to
  // come first because the constructor below takes the bytes unchecked.
  if (strAnswer.size() >= nCredStringSize || !CBWString::IsValidUTF8(strAnswer.data(), strAnswer.size())) return false;
  strOut = CBWString(strAnswer.data(), strAnswer.size());
  return true;
}

// strInvalidUsername does two jobs: empty selects the first-time header, while a name selects the
// "was incorrect" header and is also passed on as the username to show. bRemember is set only on
// success.
bool PromptForProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                               const CBWString& strInvalidUsername, const CWakeEvent* pCancel, CBWString& strUsername,
                               CBWString& strPassword, bool& bRemember) {
  platform::CredentialPromptTexts texts;
  texts.strHeader =
      strInvalidUsername.empty()
          ? CBWString::FormatString("To play this game, you must log in to the proxy server %s.", rStrHost.c_str())
                .GetUTF8()
          : CBWString::FormatString(
                "The user name or password you entered for the http proxy server "
                "%s was incorrect. Make sure you\u2019re entering them correctly, "
                "and then try again.",
                rStrHost.c_str())
                .GetUTF8();
  texts.strMessage = rStrRealm.GetUTF8();
  texts.strDefaultButton = "Log In";
  texts.strAlternateButton = "Cancel";
  texts.strCheckBox = "Remember this password in my keychain";
  texts.strUsernameTitle = "Username";
  texts.strPasswordTitle = "Password";
  texts.strUsername = strInvalidUsername.GetUTF8();

  platform::CredentialPromptAnswer answer;
  std::string strError;
  const platform::PromptResult eResult = platform::PromptForCredentials(texts, answer, strError, pCancel);
  // Cancelling is the user's choice, so it returns without the error log that a failed prompt
  // gets.
  if (eResult == platform::PromptResult::kCancelled) return false;
  if (eResult == platform::PromptResult::kFailed) {
    BW_LOG_ERROR(VELMORA, "Failed to prompt for proxy credentials: %s", strError.c_str());
    return false;
  }
  // strUsername may already be filled when the password is refused, so callers must ignore the
  // outputs on false.
  if (BW_CALL_FAILED(AnswerText(answer.strUsername, strUsername))) return false;
  if (BW_CALL_FAILED(AnswerText(answer.strPassword, strPassword))) return false;
  bRemember = answer.bRemember;
  return true;
}

}  // namespace

// Returns 0 for an unknown scheme, which ParseProxyHost turns into a failure. The three socks
// spellings share one constant, so they also share keychain entries.
uint32_t CVelmoraToolkit::GetKeychainProtocolTypeConstant(const CBWString& strScheme) {
  if (strScheme == "http") return PROTOCOL_HTTP_PROXY;
  if (strScheme == "https") return PROTOCOL_HTTPS_PROXY;
  if (strScheme == "socks4" || strScheme == "socks5" || strScheme == "socks") return PROTOCOL_SOCKS;
  BW_LOG_ERROR(VELMORA, "Unknown protocol string '%s'", strScheme.c_str());
  return 0;
}

bool CVelmoraToolkit::ParseProxyHost(const CBWString& rStrHost, uint32_t* peProtocol, CBWString* pStrServer,
                                     int* pnPort) {
  if (BW_IS_NULL_ARG(peProtocol) || BW_IS_NULL_ARG(pStrServer) || BW_IS_NULL_ARG(pnPort)) return false;
  BW_LOG_INFO(VELMORA, "Parsing proxy server '%s'", rStrHost.c_str());
  const CBWString::StringList vecParts = rStrHost.Split(":");
  // Stays in force when the text names no port.
  int nPort = 80;
  bool bValid = false;
  if (vecParts.size() == 1) {
    *peProtocol = PROTOCOL_HTTP_PROXY;
    *pStrServer = vecParts[0];
    bValid = true;
  } else if (vecParts.size() == 2 && vecParts[1].StartsWith("//")) {
    *peProtocol = GetKeychainProtocolTypeConstant(vecParts[0]);
    *pStrServer = vecParts[1].substr(2);
    bValid = !BW_CHECK_FAILED(*peProtocol != 0);
  } else if (vecParts.size() == 2) {
    *peProtocol = PROTOCOL_HTTP_PROXY;
    *pStrServer = vecParts[0];
    bValid = !BW_CALL_FAILED(CInt::FromString(vecParts[1], nPort));
  } else if (vecParts.size() == 3 && vecParts[1].StartsWith("//")) {
    // The port is converted first, so a bad number leaves all outputs of this form untouched.
    if (!BW_CALL_FAILED(CInt::FromString(vecParts[2], nPort))) {
      *peProtocol = GetKeychainProtocolTypeConstant(vecParts[0]);
      *pStrServer = vecParts[1].substr(2);
      bValid = !BW_CHECK_FAILED(*peProtocol != 0);
    }
  }
  if (!bValid) {
    BW_LOG_ERROR(VELMORA, "Invalid proxy host string: '%s'", rStrHost.c_str());
    return false;
  }
  *pnPort = nPort;
  return true;
}

// Copies the entry out under the lock; a miss leaves the caller's object unchanged, which
// GetSystemProxyCredentials relies on.
bool CVelmoraToolkit::GetCachedProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                                CProxyCredentials* pProxyCredentials) {
  if (BW_IS_NULL_ARG(pProxyCredentials)) return false;
  std::lock_guard<std::mutex> lock(s_mutexProxyCredentials);
  const auto it = s_mapProxyCredentials.find({rStrHost, rStrRealm});
  if (it == s_mapProxyCredentials.end()) return false;
  *pProxyCredentials = it->second;
  return true;
}

bool CVelmoraToolkit::CacheProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                            const CProxyCredentials& rProxyCredentials) {
  std::lock_guard<std::mutex> lock(s_mutexProxyCredentials);
  // Overwrites an existing entry, so credentials entered after a rejection replace the old ones.
  s_mapProxyCredentials[{rStrHost, rStrRealm}] = rProxyCredentials;
  return true;
}

// pProxyCredentials is both input and output. An empty username means a first try: cache, then
// keychain, then prompt. A username already present marks those credentials as rejected, so both
// stores are skipped and the user is asked again. On false the object is unchanged.
bool CVelmoraToolkit::GetSystemProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                                CProxyCredentials* pProxyCredentials, const CWakeEvent* pCancel) {
  if (BW_IS_NULL_ARG(pProxyCredentials)) return false;
  const bool bFirstTry = pProxyCredentials->m_strUsername.empty();
  if (bFirstTry && GetCachedProxyCredentials(rStrHost, rStrRealm, pProxyCredentials)) return true;

  uint32_t eProtocol = 0;
  CBWString strServer;
  int nPort = 0;
  // Needed on a retry too, since saving to the keychain uses the parsed protocol, server and port.
  if (BW_CALL_FAILED(ParseProxyHost(rStrHost, &eProtocol, &strServer, &nPort))) return false;

  if (bFirstTry) {
    CProxyCredentials objFound;
    if (GetKeychainProxyCredentials(eProtocol, strServer, nPort, objFound)) {
      *pProxyCredentials = objFound;
      // Later first tries for the same host text and realm are then answered without going to the
      // keychain.
      CacheProxyCredentials(rStrHost, rStrRealm, *pProxyCredentials);
      return true;
    }
  }

  CBWString strUsername;
  CBWString strPassword;
  bool bRemember = false;
  if (!PromptForProxyCredentials(rStrHost, rStrRealm, pProxyCredentials->m_strUsername, pCancel, strUsername,
                                 strPassword, bRemember)) {
    BW_LOG_INFO(VELMORA, "Prompting for credentials was unsuccessful.");
    return false;
  }
  *pProxyCredentials = CProxyCredentials(strUsername, strPassword);
  // A failed save does not fail the call: the user's answer is still returned and cached.
  if (bRemember) BW_CALL_FAILED(SaveKeychainProxyCredentials(eProtocol, strServer, nPort, *pProxyCredentials));
  // Cached whether or not the box was ticked; without it the answer lasts only as long as the
  // process.
  BW_CALL_FAILED(CacheProxyCredentials(rStrHost, rStrRealm, *pProxyCredentials));
  return true;
}

// Passing null brings back the user's keychain. The change takes effect at the next Keychain()
// call, while operations already running keep the object they fetched.
void CVelmoraToolkit::SetKeychainForTesting(std::shared_ptr<platform::Keychain> spKeychain) {
  std::lock_guard<std::mutex> lock(g_mutexKeychain);
  g_spKeychainForTesting = std::move(spKeychain);
}
