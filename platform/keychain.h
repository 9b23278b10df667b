// The user's keychain of internet passwords: items named by protocol, server, port and
// account, holding a password. The system's keychain is the Secret Service (libsecret);
// there is never a plain-text fallback. Thread-safe.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct InternetPasswordKey {
  std::string strProtocol;  // four characters: "htpx", "htsx" or "sox "
  std::string strServer;
  int nPort = 0;
};

enum class KeychainResult {
  kFound,          // the look-up found an item, or the save stored one
  kNotFound,       // no such item
  kNotAuthorized,  // the keychain refused access (for instance it stayed locked)
  kError,          // anything else, described in strError
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The account of the first item for the key that has one.
  virtual KeychainResult FindAccount(const InternetPasswordKey& key, std::string& strAccount,
                                     std::string& strError) = 0;
  // The password of the item for the key and account.
  virtual KeychainResult FindPassword(const InternetPasswordKey& key, const std::string& strAccount,
                                      std::string& strPassword, std::string& strError) = 0;
  // Stores the password for the key and account, replacing an item for the same key and
  // account; items of other accounts stay.
  virtual KeychainResult Save(const InternetPasswordKey& key, const std::string& strAccount,
                              const std::string& strPassword, std::string& strError) = 0;
};

// The user's Secret Service keychain on the session bus. With no Secret Service there
// every look-up finds nothing and every save fails.
std::shared_ptr<Keychain> UserKeychain();

// A keychain that lives only in this object, for tests that cannot start a Secret Service.
std::shared_ptr<Keychain> CreateMemoryKeychain();

}  // namespace platform
