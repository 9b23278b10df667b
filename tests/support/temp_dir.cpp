/*
 * Creates real temporary folders and points the process environment into them for one test. SetUp
 * first makes the folder, since each path helper reads m_dir, then saves the old values before
 * overwriting them; TearDown puts those values back and deletes the folder last. The environment
 * is process-wide, so the two calls must stay paired.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/app_support.h"
#include "tests/support/helper_process.h"

namespace velmora_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp fills in the X's within pattern's own buffer, so szMade is valid only while pattern
  // lives; m_path takes a copy.
  char* szMade = mkdtemp(pattern.data());
  if (szMade == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = szMade;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so a test that removed permissions cannot leave files behind.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links, so a symlink could change a target outside the folder.
    // Directories gain access here before the increment descends into them.
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::WriteFile(const std::string& relative, const std::string& content) const {
  // An absolute argument would replace m_path altogether, so relative must not begin with a slash.
  std::filesystem::path p = m_path / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

// A file that cannot be opened yields an empty string, as an empty file does.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// had tells an unset variable from one set to empty, so RestoreEnv can unset the former.
void SaveEnv(const char* name, std::string& saved, bool& had) {
  const char* v = std::getenv(name);
  had = v != nullptr;
  if (had) saved = v;
}
void RestoreEnv(const char* name, const std::string& saved, bool had) {
  if (had)
    setenv(name, saved.c_str(), 1);
  else
    unsetenv(name);
}
}  // namespace

void TempDirTest::SetUp() {
  m_dir = std::make_unique<TempDir>();
  SaveEnv("HOME", m_oldHome, m_hadHome);
  SaveEnv("XDG_DATA_HOME", m_oldDataHome, m_hadDataHome);
  m_oldMachine = platform::MachineAppSupportDir();
  SaveEnv("XDG_RUNTIME_DIR", m_oldRuntime, m_hadRuntime);
  SaveEnv(kMachineFolderVar, m_oldMachineVar, m_hadMachineVar);
  std::filesystem::create_directories(userAppSupport());
  std::filesystem::create_directories(machineAppSupport());
  platform::SetMachineAppSupportDirForTesting(machineAppSupport().string());
  // Test binaries re-run by a test (not only through SpawnHelperTest) take it over too.
  setenv(kMachineFolderVar, machineAppSupport().c_str(), 1);
  // The lock folder inside must be the user's alone.
  std::filesystem::create_directories(runtimeDir());
  // Replaces the mode rather than adding to it: 0755 under a umask of 022 becomes 0700.
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_DATA_HOME", userAppSupport().c_str(), 1);
}

void TempDirTest::TearDown() {
  RestoreEnv("HOME", m_oldHome, m_hadHome);
  RestoreEnv("XDG_DATA_HOME", m_oldDataHome, m_hadDataHome);
  platform::SetMachineAppSupportDirForTesting(m_oldMachine);
  RestoreEnv("XDG_RUNTIME_DIR", m_oldRuntime, m_hadRuntime);
  RestoreEnv(kMachineFolderVar, m_oldMachineVar, m_hadMachineVar);
  m_dir.reset();
}

}  // namespace velmora_test
