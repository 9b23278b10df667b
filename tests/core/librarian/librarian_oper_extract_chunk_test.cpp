#include "core/librarian/librarian_oper_extract_chunk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/hash/sha256_hasher.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/change_progress.h"
#include "core/model/chunk.h"
#include "platform/held_folder.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

struct Record {
  std::string path;
  std::string content;
};

void AppendLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A chunk archive: one zlib stream of (16-bit path length, 64-bit size, path, content).
std::string Archive(const std::vector<Record>& records) {
  std::string raw;
  for (const Record& r : records) {
    AppendLE(raw, r.path.size(), 2);
    AppendLE(raw, r.content.size(), 8);
    raw += r.path + r.content;
  }
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

std::string Sha256(const std::string& bytes) {
  CSHA256Hasher hasher;
  EXPECT_TRUE(hasher.StartHashing());
  EXPECT_TRUE(hasher.ConsumeData(bytes.data(), bytes.size()));
  EXPECT_TRUE(hasher.FinishHashing());
  return hasher.GetHash().GetUTF8();
}

// The wanted chunk as a manifest lists it: every file with its size and SHA-256, and the
// chunk hash over the sorted paths, then their hashes.
CChunkPtr Listing(std::vector<Record> files) {
  std::sort(files.begin(), files.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
  CChunkPtr spChunk = CChunk::Create();
  std::string paths;
  std::string hashes;
  uint64_t uSize = 0;
  for (const Record& r : files) {
    EXPECT_TRUE(spChunk->AddFile(CBWString(r.path.c_str()), CBWString(Sha256(r.content).c_str()), r.content.size()));
    paths += r.path;
    hashes += Sha256(r.content);
    uSize += r.content.size();
  }
  EXPECT_TRUE(spChunk->SetHash(CBWString(Sha256(paths + hashes).c_str())));
  EXPECT_TRUE(spChunk->SetSize(uSize));
  return spChunk;
}

class LibrarianOperExtractChunkTest : public velmora_test::TempDirTest {
 protected:
  // Extracts the archive bytes into the layer folder against the listing on a disk queue:
  // as a download of the plan's own, named by the chunk's hash in the archives folder held,
  // or with bLocal as a local install's file of the user's, read by its path; the status the
  // operation ended with.
  int Run(const std::string& archiveBytes, const CChunkPtr& spListing, CChunkPtr* pspExtracted = nullptr,
          bool bLocal = false) {
    fs::create_directories(layer());
    fs::create_directories(archives());
    m_archive = archives() / spListing->GetHash().GetUTF8();
    std::ofstream(m_archive, std::ios::binary | std::ios::trunc) << archiveBytes;
    CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
    auto* pOper = new CLibrarianOperExtractChunk(&m_progress, CBWString(m_archive.c_str()), CBWString(layer().c_str()),
                                                 spListing, false);
    if (!bLocal) {
      auto spHeld = std::make_shared<platform::HeldFolder>();
      int nError = 0;
      EXPECT_TRUE(spHeld->Open(archives().string(), nError));
      pOper->ReadDownloadIn(spHeld);
    }
    EXPECT_TRUE(spQueue->QueueOperation(pOper));
    const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(30));
    while (pOper->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int nStatus = pOper->GetStatus();
    if (pspExtracted != nullptr) *pspExtracted = pOper->GetExtractedChunk();
    pOper->Release();
    return nStatus;
  }

  fs::path layer() const { return root() / "layer"; }
  fs::path archives() const { return root() / "archives"; }
  // The last archive Run wrote.
  const fs::path& archive() const { return m_archive; }

  CChangeProgress m_progress;
  fs::path m_archive;
};

// A download is read through its folder and removed once its chunk checks out; a local
// install's archive is the user's, read by its path and kept.
TEST_F(LibrarianOperExtractChunkTest, AcceptsAnArchiveThatMatchesItsListing) {
  const std::string big(3 * 1024 * 1024 + 5, 'b');  // several write steps, and reads of the archive
  const std::vector<Record> files = {{"sub/big.bin", big}, {"a.txt", "abc"}, {"empty", ""}};
  for (const bool bLocal : {false, true}) {
    SCOPED_TRACE(bLocal ? "a local install's archive" : "a download");
    m_progress.m_uBytesInstalled = 0;
    CChunkPtr spExtracted;
    ASSERT_EQ(Run(Archive(files), Listing(files), &spExtracted, bLocal), CVelmoraOperation::OPER_STATUS_FINISHED);
    ASSERT_TRUE(spExtracted);
    EXPECT_EQ(ReadFile(layer() / "sub/big.bin"), big);
    EXPECT_EQ(m_progress.m_uBytesInstalled.load(), big.size() + 3);
    // Each entry carries what was written, as the disk holds it.
    ASSERT_EQ(spExtracted->GetFiles().size(), 3u);
    for (const CChunk::File& file : spExtracted->GetFiles()) {
      const std::string onDisk = ReadFile(layer() / file.m_strPath.GetUTF8());
      EXPECT_EQ(file.m_uSize, onDisk.size()) << file.m_strPath.GetUTF8();
      EXPECT_EQ(file.m_strHash.GetUTF8(), Sha256(onDisk)) << file.m_strPath.GetUTF8();
    }
    EXPECT_EQ(bLocal, fs::exists(archive()));
    fs::remove_all(layer());
  }
}

// Every archive that does not give exactly the listed bytes fails. A download is deleted, so
// the next try fetches it again; a local install's archive, a file of the user's, stays as it
// is.
TEST_F(LibrarianOperExtractChunkTest, RefusesAnArchiveThatDoesNotMatchItsListing) {
  const std::vector<Record> listed = {{"a.txt", "abc"}, {"b.txt", "bbb"}};
  struct Case {
    const char* name;
    std::string archive;
    std::vector<Record> listing;
    const char* message;
  };
  const std::string good = Archive(listed);
  const Case kCases[] = {
      {"same size, other bytes", Archive({{"a.txt", "abd"}, {"b.txt", "bbb"}}), listed, "does not match its listing"},
      {"a file short", Archive({{"a.txt", "abc"}}), listed, "holds 1 files, not 2"},
      {"truncated", good.substr(0, good.size() / 2), listed, ""},
      // Written twice: the disk keeps only the second bytes, which the listing's first entry
      // does not describe, whatever order the entries sort into.
      {"a path written twice with other bytes",
       Archive({{"a.txt", "abc"}, {"a.txt", "xyz"}}),
       {{"a.txt", "abc"}, {"a.txt", "xyz"}},
       ""},
  };
  for (const Case& c : kCases) {
    for (const bool bLocal : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bLocal ? ", a local install's archive" : ", a download"));
      LogCapture capture;
      EXPECT_EQ(Run(c.archive, Listing(c.listing), nullptr, bLocal), CVelmoraOperation::OPER_STATUS_FAILED);
      if (bLocal) {
        EXPECT_EQ(c.archive, ReadFile(archive())) << "the user's archive changed";
      } else {
        EXPECT_FALSE(fs::exists(archive()));
      }
      EXPECT_TRUE(capture.ContainsSubstring(c.message));
      fs::remove_all(layer());
    }
  }
}

}  // namespace
