// What the demo's roads share: their messages, file reading and the check of installed
// files against the folder that was published.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace demo {

// Where the demo's own complaints go: standard error, kept aside once standard error
// itself is handed to the log of the programs the demo starts.
void SetErrorStream(FILE* pStream);
void Fail(const std::string& strMessage);

std::string ReadText(const std::filesystem::path& path);

// Every regular file below the folder, by path relative to it.
std::map<std::string, std::filesystem::path> FilesBelow(const std::filesystem::path& folder);

// Each file of the source (below its layer folder) must be installed with the same bytes;
// one line per file.
bool CheckAgainstSource(const std::filesystem::path& source,
                        const std::map<std::string, std::filesystem::path>& mapInstalled);

// The last lines of a log file, on the error stream.
void ShowLogTail(const std::filesystem::path& log, const char* szWhat, size_t nLines = 40);

}  // namespace demo
