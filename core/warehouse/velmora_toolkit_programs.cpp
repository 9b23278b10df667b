// CVelmoraToolkit: where the programs and the CA file lie, and starting the programs.
#include <optional>
#include <string>
#include <vector>

#include "common/conversion/int_text.h"
#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/registry_value.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/app_support.h"
#include "platform/program_launch.h"
#include "platform/program_paths.h"

const CBWString CVelmoraToolkit::g_strLibrarianExeFilename("velmora_content_librarian");
const CBWString CVelmoraToolkit::g_strGameExeFilename("velmora_game_client");
const CBWString CVelmoraToolkit::g_strCAFilename("ca-cert.pem");

namespace {

// A folder text from the system, refused rather than cut short when it is not UTF-8.
bool PathText(const std::string& strPath, CBWString& strOut) {
  // Checked before the assignment, so a refused path leaves strOut as it was.
  if (!CBWString::IsValidUTF8(strPath.data(), strPath.size())) {
    BW_LOG_ERROR(VELMORA, "Path is not valid UTF-8: '%s'", strPath.c_str());
    return false;
  }
  strOut = CBWString(strPath.data(), strPath.size());
  return true;
}

// What differs between the two programs in FindProgram. The file name is a reference to a static
// member, not a copy, and szLookingFor is itself the format string, so it must hold exactly one
// %s.
struct ProgramTexts {
  const CBWString& strFilename;
  const char* szLookingFor;  // INFO line with the candidate
  const char* szNotFound;    // ERROR line
};

const ProgramTexts kLibrarianTexts = {
    CVelmoraToolkit::g_strLibrarianExeFilename, "Looking for content librarian at: %s",
    "Failed to find the content librarian executable in either the executable directory or the toolkit directory."};
const ProgramTexts kGameTexts = {
    CVelmoraToolkit::g_strGameExeFilename, "Looking for Velmora Game executable at: %s",
    "Failed to find the Velmora Game executable in either the executable directory or the toolkit directory."};

// Tries the running program's folder, then the toolkit folder, and logs each candidate before
// testing it. With the program running from /opt/app, the game is first sought at
// /opt/app/velmora_game_client. A folder that cannot be determined is skipped and does not end the
// search; strPath is written only on success.
bool FindProgram(const ProgramTexts& texts, CBWString& strPath) {
  CBWString strExecutableDir;
  CBWString strCandidate;
  if (CVelmoraToolkit::GetExecutableDir(strExecutableDir) &&
      fs_join(strExecutableDir, texts.strFilename, strCandidate)) {
    BW_LOG_INFO(VELMORA, texts.szLookingFor, strCandidate.c_str());
    // Only existence is tested here; whether the file can be run shows at launch.
    if (fs_exists(strCandidate)) {
      strPath = strCandidate;
      return true;
    }
  }
  CBWString strToolkitDir;
  if (!BW_CALL_FAILED(CVelmoraToolkit::GetVelmoraToolkitDir(strToolkitDir)) &&
      fs_join(strToolkitDir, texts.strFilename, strCandidate)) {
    BW_LOG_INFO(VELMORA, texts.szLookingFor, strCandidate.c_str());
    if (fs_exists(strCandidate)) {
      strPath = strCandidate;
      return true;
    }
  }
  BW_LOG_ERROR(VELMORA, "%s", texts.szNotFound);
  return false;
}

// The messages of one launch. szPath is used as a format string and needs exactly one %s for the
// path.
struct LaunchTexts {
  const char* szFailed;  // ERROR line when no child could be made
  const char* szPath;    // INFO line with the path after it
};

// Callers put only the arguments after the program name in vecArgs: none for the librarian, the
// port for the game. False comes back only when LaunchDetached reports kFailed, and nError is then
// logged.
bool Launch(const CBWString& strPath, const std::vector<std::string>& vecArgs, const LaunchTexts& texts) {
  int nError = 0;
  const platform::LaunchResult eResult = platform::LaunchDetached(strPath.GetUTF8(), vecArgs, nError);
  if (eResult == platform::LaunchResult::kFailed) {
    BW_LOG_ERROR(VELMORA, "%s", texts.szFailed);
    BW_LOG_INFO(VELMORA, texts.szPath, strPath.c_str());
    BW_LOG_ERROR(VELMORA, "Error Code: %d", nError);
    return false;
  }
  // A child that could not run the program has exited with 127; like a program that
  // starts and dies at once, that is noticed by whoever waits for it to answer.
  BW_LOG_INFO(VELMORA, "Parent process");
  return true;
}

}  // namespace

bool CVelmoraToolkit::GetExecutableDir(CBWString& strExecutableDir) {
  const std::optional<std::string> exeDir = platform::ExecutableDir();
  if (BW_CHECK_FAILED(exeDir.has_value())) return false;
  return PathText(*exeDir, strExecutableDir);
}

// The machine's folder is taken if it is valid text and a directory; failing either test moves on
// to the user's folder, which may have no path at all. strToolkitDir is written only when one is
// found.
bool CVelmoraToolkit::GetVelmoraToolkitDir(CBWString& strToolkitDir) {
  CBWString strCandidate;
  if (PathText(platform::MachineToolkitDir(), strCandidate) && fs_is_directory(strCandidate)) {
    strToolkitDir = strCandidate;
    return true;
  }
  const std::optional<std::string> userDir = platform::UserToolkitDir();
  if (userDir && PathText(*userDir, strCandidate) && fs_is_directory(strCandidate)) {
    strToolkitDir = strCandidate;
    return true;
  }
  return false;
}

bool CVelmoraToolkit::GetContentLibrarianExePath(CBWString& strContentLibrarianExePath) {
  return FindProgram(kLibrarianTexts, strContentLibrarianExePath);
}

bool CVelmoraToolkit::GetVelmoraGameExePath(CBWString& strGameClientExePath) {
  return FindProgram(kGameTexts, strGameClientExePath);
}

bool CVelmoraToolkit::LaunchContentLibrarian() {
  CBWString strContentLibrarianExePath;
  if (BW_CALL_FAILED(GetContentLibrarianExePath(strContentLibrarianExePath))) return false;
  BW_LOG_INFO(VELMORA, "Launching librarian '%s'", strContentLibrarianExePath.c_str());
  return Launch(strContentLibrarianExePath, {}, {"Failed to launch librarian process.", "Librarian path: '%s'"});
}

bool CVelmoraToolkit::LaunchVelmoraGame(int nPortToConnectTo) {
  CBWString strGameClientExePath;
  if (BW_CALL_FAILED(GetVelmoraGameExePath(strGameClientExePath))) return false;
  BW_LOG_INFO(VELMORA, "Launching game client '%s'", strGameClientExePath.c_str());
  CBWString strPort;
  // Arguments travel as text: port 5000 becomes the single argument "5000". If the conversion
  // fails, nothing is started.
  if (BW_CALL_FAILED(CInt::ToString(nPortToConnectTo, strPort))) return false;
  return Launch(strGameClientExePath, {strPort.GetUTF8()},
                {"Failed to launch game client process.", "Game client path: '%s'"});
}

// A given content folder replaces the system roots rather than adding to them, but the
// executable's folder remains the fallback in both cases. If rStrContentDir is /srv/content and
// holds no CA file, a program in /opt/app can still return /opt/app/ca-cert.pem.
bool CVelmoraToolkit::GetCAFilePath(CBWString& strCAFile, const CBWString& rStrContentDir) {
  CContentLocator objContentLocator;
  if (!rStrContentDir.empty()) {
    // A given folder that cannot be added ends the call here, without trying the fallback beside
    // the executable.
    if (BW_CALL_FAILED(objContentLocator.AddContentDirectory(rStrContentDir))) return false;
  } else {
    // Assigned to the local locator, because the shared one is const and must stay as it is for
    // its other users.
    objContentLocator = GetSystemContentLocator();
  }

  CBWString strFound;
  // With no content folder to search, the lookup is skipped and the search goes on beside the
  // executable.
  if (!objContentLocator.GetContentDirectories().empty() &&
      objContentLocator.GetFileInContentDirectory(g_strCAFilename, strFound)) {
    BW_LOG_INFO(VELMORA, "Found CA file at: %s", strFound.c_str());
    strCAFile = strFound;
    return true;
  }

  CBWString strExecutableDir;
  CBWString strCandidate;
  if (GetExecutableDir(strExecutableDir) && fs_join(strExecutableDir, g_strCAFilename, strCandidate)) {
    BW_LOG_INFO(VELMORA, "Looking for CA file at: %s", strCandidate.c_str());
    if (fs_exists(strCandidate)) {
      strCAFile = strCandidate;
      return true;
    }
  }
  BW_LOG_ERROR(VELMORA, "Failed to find a CA file in either the content directory or the executable directory.");
  return false;
}

// Works from the outside in: the Application Support folder, the maker's folder inside it, then
// the preference. The preference comes last so that a failure to create either folder leaves the
// stored path unchanged.
bool CVelmoraToolkit::InitSystemContentDir(CBWRegistryValue& objContentDirValue) {
  const std::optional<std::string> appSupport = platform::UserAppSupportDir();
  CBWString pathAppSupport;
  // The result is not read because the existence check below decides, whether the folder was just
  // made or was already there.
  if (appSupport && PathText(*appSupport, pathAppSupport)) fs_create_directories(pathAppSupport);
  if (BW_CHECK_FAILED(fs_exists(pathAppSupport))) return false;

  CBWString pathContentDir;
  if (BW_CALL_FAILED(fs_join(pathAppSupport, g_strNameBrackwater, pathContentDir))) return false;
  // An existing folder is left alone, so a repeated call only writes the preference again.
  if (!fs_exists(pathContentDir)) {
    if (BW_CALL_FAILED(fs_create_directories(pathContentDir))) {
      BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed.", pathContentDir.c_str());
      return false;
    }
  }
  BW_LOG_INFO(VELMORA, "Setting system content directory to '%s'", pathContentDir.c_str());
  // If this write fails the folder stays on disk, and a later call finds it and goes straight on
  // to the preference.
  if (BW_CALL_FAILED(objContentDirValue.WriteValue(pathContentDir))) return false;
  return true;
}

int CVelmoraToolkit::GetCurrentProcessID() { return platform::CurrentProcessId(); }
