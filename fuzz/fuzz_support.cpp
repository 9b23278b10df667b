/*
 * Gives the fuzz targets a private scratch folder and logger, file helpers, two ways of feeding a
 * document to a reader, and the failure exit. SetUpProcess has to run first, as it fills the path
 * the scratch helpers build on. ParseDocument copies pieces into the parser's own buffer, while
 * FeedInSmallPieces hands them to a callback and mixes in bad ones. A refused document gives
 * false; a broken expectation ends the process through Fail.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "common/xml/pindle_parser.h"
#include "platform/app_support.h"

namespace velmora_fuzz {

namespace {

constexpr int kPieceSize = 1024;

// Drops every line after the logger has formatted it.
class CDiscardOutput : public CLogOutput {
 public:
  CDiscardOutput() : CLogOutput(nullptr) {}
  void Output(const CLogSource*, std::chrono::microseconds, int, const char*, const char*, int, const char*) override {}
  void Output(const CBWString&) override {}
};

// Empty until SetUpProcess fills it, which is how a second set-up call knows to return at once.
std::filesystem::path& ScratchPath() {
  static std::filesystem::path path;
  return path;
}

void RemoveScratch() {
  std::error_code ec;
  if (!ScratchPath().empty()) std::filesystem::remove_all(ScratchPath(), ec);
}

}  // namespace

void SetUpProcess() {
  if (!ScratchPath().empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", __FILE__, __LINE__);
  ScratchPath() = pattern;
  // Registered after the first use of ScratchPath's static, so at exit the handler runs before
  // that path is destroyed.
  std::atexit(RemoveScratch);
  const std::filesystem::path home = ScratchPath() / "home";
  std::filesystem::create_directories(home / ".local" / "share");
  std::filesystem::create_directories(ScratchPath() / "machine");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  platform::SetMachineAppSupportDirForTesting((ScratchPath() / "machine").string());

  // Lives for the whole process: the fuzzer never returns from its main loop normally.
  static CLoggerImpl* pLogger = new CLoggerImpl();
  (void)pLogger;
  // VELMORA_FUZZ_LOG=1 shows the messages, for looking into a saved finding.
  const char* szLog = std::getenv("VELMORA_FUZZ_LOG");
  if (szLog != nullptr && std::strcmp(szLog, "1") == 0)
    CLogOutput_Std::Install(1, 0, 4, 0, false);
  else
    CLogger::AddOutput(std::make_shared<CDiscardOutput>());
}

const std::filesystem::path& ScratchDir() { return ScratchPath(); }

std::filesystem::path WriteScratchFile(const std::string& relative, const uint8_t* data, size_t size) {
  const std::filesystem::path path = ScratchPath() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffered bytes, so the check below also catches a write that fails only
  // then.
  out.close();
  if (!out) Fail("writing a scratch file", __FILE__, __LINE__);
  return path;
}

std::string ReadScratchFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ParseDocument(CPindleParser& parser, const uint8_t* data, size_t size) {
  // Without this the loop would not run for empty input, and it would count as accepted.
  if (size == 0) return false;
  if (!parser.StartParsing("fuzz.xml")) return false;
  size_t offset = 0;
  while (offset < size) {
    const int nPiece = static_cast<int>(std::min<size_t>(kPieceSize, size - offset));
    void* pvBuffer = parser.GetParseBuffer(nPiece);
    if (pvBuffer == nullptr) return false;
    std::memcpy(pvBuffer, data + offset, static_cast<size_t>(nPiece));
    offset += static_cast<size_t>(nPiece);
    // Only the final piece carries the last flag: 2500 bytes go in as 1024, 1024 and 452, flagged
    // on the third.
    if (!parser.ParseLastBuffer(nPiece, offset == size)) return false;
  }
  return true;
}

bool FeedInSmallPieces(const uint8_t* data, size_t size,
                       const std::function<CIncrementalXMLFeed::Result(const void*, int, int)>& fnFeed) {
  if (size == 0) return false;
  // The piece lengths come from a small generator seeded with the bytes' FNV-1a hash, so a
  // finding replays with the same pieces.
  uint64_t uState = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) uState = (uState ^ data[i]) * 0x100000001b3ull;
  // Each call advances uState, so adding, dropping or reordering calls changes the pieces a saved
  // finding replays with.
  auto next = [&uState] {
    uState += 0x9e3779b97f4a7c15ull;
    uint64_t z = uState;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const int nSize = static_cast<int>(size);
  int nOffset = 0;
  while (nOffset < nSize) {
    const int nLength = std::min(nSize - nOffset, static_cast<int>(next() % 64) + 1);
    if (next() % 8 == 0) {
      // One piece out of place first: it must be refused and change nothing.
      int nBadOffset = nOffset + 1;
      int nBadLength = nLength;
      switch (next() % 3) {
        case 0:
          break;  // a gap
        case 1:
          // At offset 0 there is no earlier byte to overlap, so this makes a gap instead.
          nBadOffset = nOffset > 0 ? nOffset - 1 : nOffset + 1;  // an overlap
          break;
        default:
          nBadOffset = nOffset;  // past the announced end
          // With size 100 and offset 90 the length is 11, ending one byte past the document.
          nBadLength = nSize - nOffset + 1;
          break;
      }
      // Uses its own filler bytes, since a bad piece may reach past the end of data.
      std::string strBad(static_cast<size_t>(nBadLength), '<');
      FUZZ_CHECK(fnFeed(strBad.data(), nBadOffset, nBadLength) == CIncrementalXMLFeed::FAILED);
    }
    const CIncrementalXMLFeed::Result eResult = fnFeed(data + nOffset, nOffset, nLength);
    nOffset += nLength;
    if (eResult == CIncrementalXMLFeed::FAILED) return false;
    // COMPLETE must come with the last piece and no sooner.
    FUZZ_CHECK((eResult == CIncrementalXMLFeed::COMPLETE) == (nOffset == nSize));
  }
  return true;
}

void ShowDocument(const char* szWhat, const std::string& strText) {
  std::fprintf(stderr, "---- %s (%zu bytes)\n%s\n----\n", szWhat, strText.size(), strText.c_str());
}

void Fail(const char* szWhat, const char* szFile, int nLine) {
  std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", szWhat, szFile, nLine);
  std::fflush(stderr);
  // abort raises SIGABRT, which libFuzzer reports as a crash, and skips the atexit handlers.
  std::abort();
}

}  // namespace velmora_fuzz
