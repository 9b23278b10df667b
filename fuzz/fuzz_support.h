// Shared pieces of the fuzz targets: a quiet, private process set-up, a scratch folder,
// feeding a document to a reader in pieces, and a check that stops the run.
//
// Each fuzz target runs single-threaded in its own process; everything here belongs to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/xml/incremental_xml_feed.h"

class CPindleParser;

namespace velmora_fuzz {

// Points HOME, XDG_DATA_HOME and the machine-wide data folder into a scratch folder and
// installs a logger whose output is dropped, so messages are formatted (and checked by the
// sanitizers) without flooding the run. Call once from LLVMFuzzerInitialize.
void SetUpProcess();

// The process's scratch folder (made by SetUpProcess, removed at exit).
const std::filesystem::path& ScratchDir();

// Writes the bytes as a file (replacing it) and gives its path.
std::filesystem::path WriteScratchFile(const std::string& relative, const uint8_t* data, size_t size);

// The whole content of a file; empty when it cannot be read.
std::string ReadScratchFile(const std::filesystem::path& path);

// Feeds the bytes to a reader in 1024-byte pieces, as a file is read; true when the whole
// document was accepted. Empty input is refused without a parse.
bool ParseDocument(CPindleParser& parser, const uint8_t* data, size_t size);

// Feeds the bytes to a loader as a page streams a download: consecutive pieces of 1 to 64
// bytes whose lengths follow from the bytes themselves, now and then preceded by a piece
// out of place (a gap, an overlap, or running past the announced length) that the loader
// must refuse without effect. fnFeed is the loader's (buffer, offset, length) call. True
// when the document was accepted; empty input is not fed.
bool FeedInSmallPieces(const uint8_t* data, size_t size,
                       const std::function<CIncrementalXMLFeed::Result(const void*, int, int)>& fnFeed);

// Prints a document to standard error, for looking into a finding.
void ShowDocument(const char* szWhat, const std::string& strText);

// Ends the run with a message when an invariant the system promises does not hold.
[[noreturn]] void Fail(const char* szWhat, const char* szFile, int nLine);

}  // namespace velmora_fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::velmora_fuzz::Fail(#cond, __FILE__, __LINE__))
