/*
 * Feeds bytes to an OpenSSL SHA-256 context and keeps the digest as text. StartHashing creates the
 * context, ConsumeData updates it, and FinishHashing stores the hex text and frees it; a set
 * m_pOper is what marks a hash under way. HashFile runs these steps on a hasher of its own.
 */
#include "common/hash/sha256_hasher.h"

#include <openssl/evp.h>

#include <new>

#include "common/hash/sha2.h"
#include "common/logging/verify.h"

struct Sha256Oper {
  Sha256Oper() : pContext(EVP_MD_CTX_new()) {}
  ~Sha256Oper() { EVP_MD_CTX_free(pContext); }
  Sha256Oper(const Sha256Oper&) = delete;
  Sha256Oper& operator=(const Sha256Oper&) = delete;

  EVP_MD_CTX* pContext;
};

CSHA256Hasher::CSHA256Hasher() = default;

CSHA256Hasher::~CSHA256Hasher() { BW_CALL_FAILED(FinishHashing()); }

bool CSHA256Hasher::StartHashing() {
  if (m_pOper != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pOper == __null");
    return false;
  }
  // Held locally until the digest is initialised, so a failed start leaves m_pOper null and can be
  // tried again.
  std::unique_ptr<Sha256Oper> spOper(new (std::nothrow) Sha256Oper);
  if (spOper && spOper->pContext == nullptr) spOper.reset();
  if (BW_CREATE_FAILED(spOper.get())) return false;
  if (BW_CALL_FAILED(EVP_DigestInit_ex(spOper->pContext, EVP_sha256(), nullptr) == 1)) return false;
  m_pOper = std::move(spOper);
  return true;
}

bool CSHA256Hasher::ConsumeData(const void* pvData, size_t byteCount) {
  // An empty piece succeeds even with a null pointer or no hash under way.
  if (byteCount == 0) return true;
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;
  if (BW_CALL_FAILED(EVP_DigestUpdate(m_pOper->pContext, pvData, byteCount) == 1)) return false;
  m_uiBytesConsumed += byteCount;
  return true;
}

bool CSHA256Hasher::FinishHashing() {
  if (!m_pOper) return true;
  // Refused while the consumer buffer is locked, which leaves the hash under way.
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;
  char szHash[SHA256_DIGEST_STRING_LENGTH] = {};
  SHA256_End(m_pOper->pContext, szHash);
  m_strHash = CBWString(szHash);
  m_pOper.reset();
  return true;
}

bool CSHA256Hasher::HashFile(const CBWString& rStrFilename, CBWString& hash) {
  CSHA256Hasher hasher;
  if (BW_CALL_FAILED(hasher.StartHashing())) return false;
  if (BW_CALL_FAILED(hasher.ConsumeFile(rStrFilename))) return false;
  if (BW_CALL_FAILED(hasher.FinishHashing())) return false;
  hash = hasher.GetHash();
  return true;
}
