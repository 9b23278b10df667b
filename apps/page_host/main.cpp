// velmora_page_host: a stand-in browser for the plug-in. It loads the plug-in library and
// runs the host's commands (one JSON object per line) from standard input or a script
// file, printing one JSON answer per command on standard output; the plug-in's log goes
// to standard error.
//
//   velmora_page_host [--plugin PATH] [--program-dir DIR] [--machine-folder DIR]
//                     [--librarian-port PORT] [--first-game-port PORT] [--script FILE]
//
// Without --plugin the library is looked for beside the program, then in ../plugin.
// --program-dir, --machine-folder, --librarian-port and --first-game-port are for tests:
// where the plug-in finds the programs it starts, its machine-wide folder, the port it
// reaches the librarian service on in place of the fixed one, and the port its game pages
// start their search for a free game port at.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "apps/page_host/page_host.h"
#include "apps/page_host/page_host_commands.h"
#include "common/conversion/int_text.h"
#include "platform/program_paths.h"
#include "platform/url_fetch.h"

namespace {

constexpr const char* kLibraryName = "libVelmoraPlayer.so";

std::string DefaultPluginPath() {
  const std::optional<std::string> dir = platform::ExecutableDir();
  if (!dir) return kLibraryName;
  const std::filesystem::path beside = std::filesystem::path(*dir) / kLibraryName;
  if (std::filesystem::exists(beside)) return beside.string();
  return (std::filesystem::path(*dir).parent_path() / "plugin" / kLibraryName).string();
}

int Usage() {
  std::fprintf(stderr,
               "usage: velmora_page_host [--plugin PATH] [--program-dir DIR] [--machine-folder DIR] "
               "[--librarian-port PORT] [--first-game-port PORT] [--script FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CPageHost::Options objOptions;
  std::optional<std::string> scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (strArg == "--plugin") {
      objOptions.strPluginPath = argv[++i];
    } else if (strArg == "--program-dir") {
      objOptions.strProgramDir = argv[++i];
    } else if (strArg == "--machine-folder") {
      objOptions.strMachineAppSupportDir = argv[++i];
    } else if (strArg == "--librarian-port" || strArg == "--first-game-port") {
      const int nPort = CInt::PortFromString(CBWString(argv[++i]));
      if (nPort == 0) return Usage();
      (strArg == "--librarian-port" ? objOptions.nLibrarianPort : objOptions.nFirstGamePort) = nPort;
    } else if (strArg == "--script") {
      scriptPath = argv[++i];
    } else {
      return Usage();
    }
  }
  if (objOptions.strPluginPath.empty()) objOptions.strPluginPath = DefaultPluginPath();

  std::string strError;
  std::unique_ptr<CPageHost> pHost = CPageHost::Create(objOptions, strError);
  if (!pHost) {
    std::fprintf(stderr, "velmora_page_host: %s\n", strError.c_str());
    return 1;
  }
  pHost->RunLoop().HandleStopSignals();
  CPageHostCommands objCommands(*pHost);

  std::istringstream scriptText;
  if (scriptPath) {
    // Read whole through the host's own file reader, which opens close-on-exec.
    std::string strScript;
    if (!platform::FetchURL("file://" + *scriptPath, strScript, strError)) {
      std::fprintf(stderr, "velmora_page_host: cannot read the script: %s\n", strError.c_str());
      return 1;
    }
    scriptText.str(strScript);
  }
  std::istream& input = scriptPath ? static_cast<std::istream&>(scriptText) : std::cin;
  std::string strLine;
  while (!pHost->RunLoop().StopRequested() && std::getline(input, strLine)) {
    if (strLine.find_first_not_of(" \t\r") == std::string::npos || strLine[0] == '#') continue;
    std::cout << objCommands.Execute(strLine) << std::endl;
  }
  return 0;
}
