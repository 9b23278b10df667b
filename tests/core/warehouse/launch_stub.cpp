// A stand-in for a launched program: writes what it was started with to the file named by
// VELMORA_STUB_REPORT, one "key=value" line per fact, then exits. The report appears in
// one step (written aside, then renamed) so a reader never sees half of it.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* szReport = std::getenv("VELMORA_STUB_REPORT");
  if (szReport == nullptr) return 2;
  std::string strOut = "pid=" + std::to_string(getpid()) + "\n";
  for (int i = 0; i < argc; ++i) strOut += "arg=" + std::string(argv[i]) + "\n";
  DIR* pDir = opendir("/proc/self/fd");
  if (pDir == nullptr) return 3;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName == "." || strName == ".." || std::atoi(strName.c_str()) == dirfd(pDir)) continue;
    if (std::atoi(strName.c_str()) > 2) strOut += "fd=" + strName + "\n";
  }
  closedir(pDir);
  const std::string strTemp = std::string(szReport) + ".part";
  FILE* pFile = std::fopen(strTemp.c_str(), "w");
  if (pFile == nullptr) return 4;
  std::fwrite(strOut.data(), 1, strOut.size(), pFile);
  std::fclose(pFile);
  return std::rename(strTemp.c_str(), szReport) == 0 ? 0 : 5;
}
