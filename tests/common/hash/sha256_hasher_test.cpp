/*
 * Feeds the hasher through direct data, raw strings, a lent buffer, a buffered transfer and whole
 * files, and compares the hex digests with published values or with OpenSSL's own result. A run
 * goes StartHashing, then data, then FinishHashing, and GetHash is read last. The same object can
 * be started again after a finish, and calls out of that order return false and log the condition
 * that failed.
 */
#include "common/hash/sha256_hasher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/streams/data_transfer.h"
#include "tests/common/streams/memory_streams.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::CMemoryProducer;
using velmora_test::LogCapture;

namespace {

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

CBWString HashOf(const std::string& text) {
  CSHA256Hasher hasher;
  EXPECT_TRUE(hasher.StartHashing());
  EXPECT_TRUE(hasher.ConsumeData(text.data(), text.size()));
  EXPECT_TRUE(hasher.FinishHashing());
  return hasher.GetHash();
}

// Gives an independent reference for content whose digest is not written down here. Each byte
// becomes two lowercase digits, high half first, so 0xba yields "ba".
std::string EvpHash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

TEST(SHA256HasherTest, KnownValues) {
  struct Case {
    std::string text;
    const char* hash;
  };
  const Case kCases[] = {
      {"", kEmptyHash},
      {"abc", kAbcHash},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    // The trace takes at most 60 characters, or a failure in the million-character case would
    // print its whole text.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(HashOf(c.text), CBWString(c.hash));
  }
}

TEST(SHA256HasherTest, RawStringsConcatenateWithoutSeparators) {
  CSHA256Hasher hasher;
  EXPECT_TRUE(hasher.GetHash().empty());
  ASSERT_TRUE(hasher.StartHashing());
  ASSERT_TRUE(hasher.ConsumeRawUTF8String(CBWString("ab")));
  // An empty string adds no bytes, not even a terminator, so the digest is still that of "abc".
  ASSERT_TRUE(hasher.ConsumeRawUTF8String(CBWString()));
  ASSERT_TRUE(hasher.ConsumeRawUTF8String(CBWString("c")));
  ASSERT_TRUE(hasher.FinishHashing());
  EXPECT_EQ(hasher.GetHash(), CBWString(kAbcHash));
  // Finishing again without a new start succeeds and leaves the hash as it was.
  ASSERT_TRUE(hasher.FinishHashing());
  EXPECT_EQ(hasher.GetHash(), CBWString(kAbcHash));

  // Restarted: the count runs on over hashes, the text is replaced.
  ASSERT_TRUE(hasher.StartHashing());
  ASSERT_TRUE(hasher.ConsumeData("12345", 5));
  ASSERT_TRUE(hasher.FinishHashing());
  // Three bytes from the first run plus five from this one.
  EXPECT_EQ(hasher.GetBytesConsumed(), 8u);
  EXPECT_EQ(hasher.GetHash(), CBWString("5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5"));
}

TEST(SHA256HasherTest, MisuseIsRefusedAndKeepsTheRunningHash) {
  LogCapture log;
  CSHA256Hasher hasher;
  // Zero bytes are accepted even before StartHashing; a single byte is refused.
  EXPECT_TRUE(hasher.ConsumeData("", 0));
  EXPECT_FALSE(hasher.ConsumeData("a", 1));
  EXPECT_TRUE(log.Contains("m_pOper is NULL"));
  ASSERT_TRUE(hasher.StartHashing());
  ASSERT_TRUE(hasher.ConsumeData("ab", 2));
  // The refused start must not reset the run: the "ab" taken in before it and the "c" after it
  // still give the digest of "abc".
  EXPECT_FALSE(hasher.StartHashing());
  EXPECT_TRUE(log.Contains("m_pOper == __null is false"));
  ASSERT_TRUE(hasher.ConsumeData("c", 1));

  void* pv = hasher.LockConsumerBuffer(4);
  ASSERT_NE(pv, nullptr);
  // A lent buffer blocks the finish. Unlocking it with 0 gives it back with no bytes used, so the
  // finish then succeeds and the digest does not change.
  EXPECT_FALSE(hasher.FinishHashing());
  EXPECT_TRUE(log.Contains("!IsConsumerBufferLocked() is false"));
  ASSERT_TRUE(hasher.UnlockConsumerBuffer(0));
  ASSERT_TRUE(hasher.FinishHashing());
  EXPECT_EQ(hasher.GetHash(), CBWString(kAbcHash));
}

class SHA256HashFileTest : public velmora_test::TempDirTest {};

TEST_F(SHA256HashFileTest, FilesHashLikeTheirBytes) {
  // The size is odd, so reading it in blocks of an even size ends with a short block.
  const std::string big = velmora_test::MakeTestBytes(3 * 1024 * 1024 + 7);
  struct Case {
    const char* name;
    std::string content;
    std::string hash;
  };
  const Case kCases[] = {{"empty.bin", "", kEmptyHash}, {"abc.txt", "abc", kAbcHash}, {"big.bin", big, EvpHash(big)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CBWString hash;
    ASSERT_TRUE(CSHA256Hasher::HashFile(CBWString(m_dir->WriteFile(c.name, c.content).string()), hash));
    EXPECT_EQ(hash, CBWString(c.hash.c_str()));
  }

  // Lent buffers of the hasher are hashed at unlock, like copies.
  CMemoryProducer producer(big);
  CSHA256Hasher hasher;
  ASSERT_TRUE(hasher.StartHashing());
  ASSERT_TRUE(BufferedDataTransfer(&producer, &hasher, LOCK_CONSUMER_BUFFERS, 100000));
  ASSERT_TRUE(hasher.FinishHashing());
  EXPECT_EQ(hasher.GetHash(), CBWString(EvpHash(big).c_str()));

  LogCapture log;
  CBWString unchanged("unchanged");
  // A failed HashFile must leave the caller's string alone, which the preset text makes visible.
  EXPECT_FALSE(CSHA256Hasher::HashFile(CBWString((root() / "missing").string()), unchanged));
  EXPECT_EQ(unchanged, CBWString("unchanged"));
  EXPECT_TRUE(log.Contains("Call hasher.ConsumeFile(rStrFilename) failed"));
}

}  // namespace
