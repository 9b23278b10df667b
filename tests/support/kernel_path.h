// The path the kernel gives for a file or folder, as /proc/self/fd shows a descriptor's:
// links and "." and ".." elements resolved. A program that reaches a name through a folder it
// holds open is seen by the system-call recorder (syscall_recorder.c) at that path, so a
// recorder setting names what it aims at so, however the test spells it (a TMPDIR that is a
// link, or spelled through ".."). Header only; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmora_test {

// The kernel's path of path (whose last elements need not exist yet); path itself where it
// cannot be read.
inline std::filesystem::path KernelPath(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real;
}

// The recorder's pattern strPattern (an absolute path, its last elements perhaps holding the
// shell's pattern characters) with the elements before the first such element given as the
// kernel's path; a pattern that is not absolute (a suffix, "*/name") is returned as it is.
inline std::string KernelPattern(const std::string& strPattern) {
  if (strPattern.empty() || strPattern.front() != '/') return strPattern;
  const size_t nGlob = strPattern.find_first_of("*?[");
  if (nGlob == std::string::npos) return KernelPath(strPattern).string();
  const size_t nSlash = strPattern.rfind('/', nGlob);
  if (nSlash == 0) return strPattern;
  return KernelPath(strPattern.substr(0, nSlash)).string() + strPattern.substr(nSlash);
}

// The recorder setting strSetting ("NAME=value") with the path it aims at given as the
// kernel's path (KernelPattern): the pattern field of VELMORA_HOLD_CALL and VELMORA_FAIL_CALL,
// the whole value of the settings that name one rename. Others are returned as they are.
inline std::string WithKernelPaths(const std::string& strSetting) {
  const size_t nEquals = strSetting.find('=');
  if (nEquals == std::string::npos) return strSetting;
  const std::string strName = strSetting.substr(0, nEquals);
  const std::string strValue = strSetting.substr(nEquals + 1);
  if (strName == "VELMORA_HOLD_CALL" || strName == "VELMORA_FAIL_CALL") {
    std::vector<std::string> vecFields;
    for (size_t nStart = 0;;) {
      const size_t nBar = strValue.find('|', nStart);
      vecFields.push_back(strValue.substr(nStart, nBar == std::string::npos ? std::string::npos : nBar - nStart));
      if (nBar == std::string::npos) break;
      nStart = nBar + 1;
    }
    if (vecFields.size() < 2) return strSetting;
    vecFields[1] = KernelPattern(vecFields[1]);
    std::string strOut = strName + "=" + vecFields[0];
    for (size_t i = 1; i < vecFields.size(); ++i) strOut += "|" + vecFields[i];
    return strOut;
  }
  if (strName.rfind("VELMORA_KILL_AFTER_RENAME_", 0) == 0 || strName == "VELMORA_WRITEBACK_ERROR_AFTER_RENAME_TO")
    return strName + "=" + KernelPattern(strValue);
  return strSetting;
}

}  // namespace velmora_test
