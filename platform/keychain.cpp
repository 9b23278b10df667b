/*
 * Stores and looks up internet passwords behind the Keychain interface, once through libsecret and
 * once in a plain in-process list. The libsecret side turns a key into a table of text attributes,
 * makes one blocking call with it and translates the outcome into a KeychainResult. A caller that
 * knows only the server asks FindAccount first and passes the account it gets to FindPassword.
 * Output strings are written only on the outcome they belong to, so a look-up that finds nothing
 * leaves them as they were.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/leak_suppressions.h"

namespace {
// Nothing reads this value; its initializer is what makes the linker pull in the suppression list.
[[maybe_unused]] const bool g_bLeakSuppressions = platform::LinkLeakSuppressions();
}  // namespace

namespace platform {

namespace {

const SecretSchema* ProxyPasswordSchema() {
  // DONT_MATCH_NAME makes searches compare the attributes alone, so an item stored under another
  // schema name is found too. The entry with the null name ends the attribute list.
  static const SecretSchema schema = {"org.velmora.InternetPassword",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owns a GHashTable of attribute texts.
class Attributes {
 public:
  explicit Attributes(const InternetPasswordKey& key)
      : m_pTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    Set("protocol", key.strProtocol);
    Set("server", key.strServer);
    // libsecret takes attribute values as text even where the schema says integer, so port 8080
    // goes in as "8080".
    Set("port", std::to_string(key.nPort));
  }
  ~Attributes() { g_hash_table_unref(m_pTable); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  void Set(const char* szName, const std::string& strValue) {
    // The table owns copies of both strings and frees them itself; setting a name again frees the
    // earlier pair.
    g_hash_table_replace(m_pTable, g_strdup(szName), g_strdup(strValue.c_str()));
  }
  GHashTable* Get() const { return m_pTable; }

 private:
  GHashTable* m_pTable;
};

// Takes ownership of pError, which must not be null: the message is copied out before the error is
// freed.
KeychainResult FromError(GError* pError, std::string& strError) {
  const bool bDenied = pError->domain == SECRET_ERROR && pError->code == SECRET_ERROR_IS_LOCKED;
  strError = pError->message != nullptr ? pError->message : "unknown error";
  g_error_free(pError);
  return bDenied ? KeychainResult::kNotAuthorized : KeychainResult::kError;
}

class SecretServiceKeychain : public Keychain {
 public:
  KeychainResult FindAccount(const InternetPasswordKey& key, std::string& strAccount, std::string& strError) override {
    Attributes attributes(key);
    GError* pError = nullptr;
    // The account is left out of the attributes, so items of every account match. SEARCH_ALL is
    // needed because without it only one item comes back, and that one may carry no account. The
    // search does not ask for unlocking, and attributes can be read without it.
    GList* pItems =
        secret_password_searchv_sync(ProxyPasswordSchema(), attributes.Get(), SECRET_SEARCH_ALL, nullptr, &pError);
    if (pError != nullptr) return FromError(pError, strError);
    KeychainResult eResult = KeychainResult::kNotFound;
    for (GList* pItem = pItems; pItem != nullptr && eResult == KeychainResult::kNotFound; pItem = pItem->next) {
      GHashTable* pFound = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(pItem->data));
      if (pFound == nullptr) continue;
      const char* szAccount = static_cast<const char*>(g_hash_table_lookup(pFound, "account"));
      if (szAccount != nullptr) {
        // The text belongs to the table, so it is copied before the table is released below.
        strAccount = szAccount;
        eResult = KeychainResult::kFound;
      }
      g_hash_table_unref(pFound);
    }
    // Releases the list and the reference it holds on each item, including those after the match.
    g_list_free_full(pItems, g_object_unref);
    return eResult;
  }

  KeychainResult FindPassword(const InternetPasswordKey& key, const std::string& strAccount, std::string& strPassword,
                              std::string& strError) override {
    Attributes attributes(key);
    attributes.Set("account", strAccount);
    GError* pError = nullptr;
    gchar* szPassword = secret_password_lookupv_sync(ProxyPasswordSchema(), attributes.Get(), nullptr, &pError);
    if (pError != nullptr) return FromError(pError, strError);
    // Null without an error means that no item matched.
    if (szPassword == nullptr) return KeychainResult::kNotFound;
    strPassword = szPassword;
    secret_password_free(szPassword);
    return KeychainResult::kFound;
  }

  KeychainResult Save(const InternetPasswordKey& key, const std::string& strAccount, const std::string& strPassword,
                      std::string& strError) override {
    Attributes attributes(key);
    attributes.Set("account", strAccount);
    // The label is for people browsing their keychain, such as "ann@proxy:8080"; look-ups here go
    // by the attributes.
    const std::string strLabel = strAccount + "@" + key.strServer + ":" + std::to_string(key.nPort);
    GError* pError = nullptr;
    // An item with the same attributes is replaced, not duplicated.
    const gboolean bStored =
        secret_password_storev_sync(ProxyPasswordSchema(), attributes.Get(), SECRET_COLLECTION_DEFAULT,
                                    strLabel.c_str(), strPassword.c_str(), nullptr, &pError);
    if (pError != nullptr) return FromError(pError, strError);
    if (!bStored) {
      strError = "the keychain did not store the item";
      return KeychainResult::kError;
    }
    return KeychainResult::kFound;
  }
};

// Each operation holds the mutex throughout, so a replacing save is never seen half done.
class MemoryKeychain : public Keychain {
 public:
  KeychainResult FindAccount(const InternetPasswordKey& key, std::string& strAccount, std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Item& item : m_vecItems) {
      if (Matches(item, key)) {
        strAccount = item.strAccount;
        return KeychainResult::kFound;
      }
    }
    return KeychainResult::kNotFound;
  }
  KeychainResult FindPassword(const InternetPasswordKey& key, const std::string& strAccount, std::string& strPassword,
                              std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Item& item : m_vecItems) {
      if (Matches(item, key) && item.strAccount == strAccount) {
        strPassword = item.strPassword;
        return KeychainResult::kFound;
      }
    }
    return KeychainResult::kNotFound;
  }
  KeychainResult Save(const InternetPasswordKey& key, const std::string& strAccount, const std::string& strPassword,
                      std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A replaced item moves to the end, which changes what FindAccount returns: after saving ann,
    // bob and ann again the list is bob, ann, and bob is found first.
    std::erase_if(m_vecItems, [&](const Item& item) { return Matches(item, key) && item.strAccount == strAccount; });
    m_vecItems.push_back({key, strAccount, strPassword});
    return KeychainResult::kFound;
  }

 private:
  struct Item {
    InternetPasswordKey key;
    std::string strAccount;
    std::string strPassword;
  };
  // Leaves the account out, so callers that need one item compare it themselves.
  static bool Matches(const Item& item, const InternetPasswordKey& key) {
    return std::tie(item.key.strProtocol, item.key.strServer, item.key.nPort) ==
           std::tie(key.strProtocol, key.strServer, key.nPort);
  }
  std::mutex m_mutex;
  std::vector<Item> m_vecItems;
};

}  // namespace

std::shared_ptr<Keychain> UserKeychain() {
  // Made on the first call and shared by the whole process; the initialization of a local static
  // is thread-safe.
  static const std::shared_ptr<Keychain> spKeychain = std::make_shared<SecretServiceKeychain>();
  return spKeychain;
}

// Each call gives a separate, empty store.
std::shared_ptr<Keychain> CreateMemoryKeychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace platform
