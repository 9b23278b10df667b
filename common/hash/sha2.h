// Hex text of finished digests: each byte as two lowercase hex characters, high nibble
// first, no separators. Stateless; any thread.
//
// Each function takes a running OpenSSL digest context of its algorithm. With a buffer it
// finishes the digest, writes the hex text and a terminating NUL (the buffer holds 2 *
// digest length + 1 bytes) and returns the address of that NUL; with a null buffer it
// resets the context without producing a digest and returns null. A null context is a
// programming error and stops the process.
#pragma once

// OpenSSL's digest context, opaque here (the same declaration as OpenSSL's own).
typedef struct evp_md_ctx_st EVP_MD_CTX;

constexpr int SHA1_DIGEST_STRING_LENGTH = 41;
constexpr int SHA256_DIGEST_STRING_LENGTH = 65;
constexpr int SHA384_DIGEST_STRING_LENGTH = 97;
constexpr int SHA512_DIGEST_STRING_LENGTH = 129;

char* SHA1_End(EVP_MD_CTX* context, char* buffer);
char* SHA256_End(EVP_MD_CTX* context, char* buffer);
char* SHA384_End(EVP_MD_CTX* context, char* buffer);
char* SHA512_End(EVP_MD_CTX* context, char* buffer);
