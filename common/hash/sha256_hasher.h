// CSHA256Hasher: the consumer that computes every content identity, the SHA-256 of the
// bytes fed to it, as 64 lowercase hex characters.
//
// One thread at a time. The hasher owns its digest context while a hash is under way.
// Identities over several texts are fed with ConsumeRawUTF8String, one text after the
// other, with no lengths or separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/text/bw_string.h"

struct Sha256Oper;

class CSHA256Hasher : public CDataConsumerWithSimpleBuffer {
 public:
  CSHA256Hasher();
  // Finishes a hash under way (its result is lost with the object).
  ~CSHA256Hasher() override;
  CSHA256Hasher(const CSHA256Hasher&) = delete;
  CSHA256Hasher& operator=(const CSHA256Hasher&) = delete;

  // Begins a new hash; refused while one is under way. The byte count is not reset.
  bool StartHashing();
  // Completes the hash and stores its text; true at once when no hash is under way.
  bool FinishHashing();
  // The last finished hash text; empty before the first.
  const CBWString& GetHash() const { return m_strHash; }

  // Bytes fed since construction, over all hashes.
  uint64_t GetBytesConsumed() const override { return m_uiBytesConsumed; }
  bool ConsumeData(const void* pvData, size_t byteCount) override;

  // The SHA-256 of a file's bytes; hash is unchanged on failure.
  static bool HashFile(const CBWString& rStrFilename, CBWString& hash);

 private:
  uint64_t m_uiBytesConsumed = 0;
  std::unique_ptr<Sha256Oper> m_pOper;
  CBWString m_strHash;
};
