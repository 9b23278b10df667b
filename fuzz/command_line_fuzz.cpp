// Fuzzes the programs' command lines, which whoever starts them chooses: the game client's
// (its arguments joined, then read as the plug-in's port) and the pocket server's (two ports
// and a memcache address). The librarian service reads none. Any arguments are read without
// a fault; the game client's port reads back from its own decimal text, and the pocket
// server takes only exactly three arguments with both ports from 1 to 65535.
//
// Input: byte 0 picks the program (even: game client, odd: pocket server), then the
// arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/game_client/game_client_app.h"
#include "apps/pocket_server/pocket_server_args.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool bPocketServer = (data[0] & 1) != 0;
  const std::string strInput(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> vecArgs = {bPocketServer ? "velmora_pocket_server" : "velmora_game_client"};
  size_t nStart = 0;
  while (nStart <= strInput.size() && !strInput.empty()) {
    const size_t nEnd = strInput.find('\0', nStart);
    vecArgs.push_back(strInput.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  std::vector<const char*> vecArgv;
  for (const std::string& str : vecArgs) vecArgv.push_back(str.c_str());
  vecArgv.push_back(nullptr);
  const int argc = static_cast<int>(vecArgs.size());

  if (bPocketServer) {
    PocketServerArgs objArgs;
    if (!ParsePocketServerArgs(argc, vecArgv.data(), objArgs)) return 0;
    FUZZ_CHECK(argc == 4);
    FUZZ_CHECK(objArgs.nControlPort >= 1 && objArgs.nControlPort <= 65535);
    FUZZ_CHECK(objArgs.nLibrarianPort >= 1 && objArgs.nLibrarianPort <= 65535);
    return 0;
  }
  const CBWString strCommandLine = CGameClientApp::JoinCommandLine(argc, vecArgv.data());
  int nPort = 0;
  if (!CGameClientApp::PortFromCommandLine(strCommandLine, nPort)) return 0;
  int nAgain = 0;
  FUZZ_CHECK(CGameClientApp::PortFromCommandLine(CBWString(std::to_string(nPort).c_str()), nAgain));
  FUZZ_CHECK(nAgain == nPort);
  return 0;
}
