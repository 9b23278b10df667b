/*
 * Finishes an OpenSSL digest as hex text; the four public functions share DigestEnd, since the
 * context itself knows its algorithm and digest length.
 */
#include "common/hash/sha2.h"

#include <openssl/evp.h>

#include <cassert>

namespace {

char* DigestEnd(EVP_MD_CTX* context, char* buffer) {
  if (buffer == nullptr) {
    EVP_MD_CTX_reset(context);
    return nullptr;
  }
  static const char kHexDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // A failed finish counts as length 0, so the buffer gets an empty text and the returned address
  // is the buffer's start.
  if (EVP_DigestFinal_ex(context, digest, &digestLength) != 1) digestLength = 0;
  char* p = buffer;
  // The byte 0xa7 becomes "a7".
  for (unsigned int i = 0; i < digestLength; ++i) {
    *p++ = kHexDigits[digest[i] >> 4];
    *p++ = kHexDigits[digest[i] & 0x0f];
  }
  *p = '\0';
  return p;
}

}  // namespace

char* SHA1_End(EVP_MD_CTX* context, char* buffer) {
  assert(context != (EVP_MD_CTX*)0);
  return DigestEnd(context, buffer);
}

char* SHA256_End(EVP_MD_CTX* context, char* buffer) {
  assert(context != (EVP_MD_CTX*)0);
  return DigestEnd(context, buffer);
}

char* SHA384_End(EVP_MD_CTX* context, char* buffer) {
  assert(context != (EVP_MD_CTX*)0);
  return DigestEnd(context, buffer);
}

char* SHA512_End(EVP_MD_CTX* context, char* buffer) {
  assert(context != (EVP_MD_CTX*)0);
  return DigestEnd(context, buffer);
}
