// Test fixtures for real folders: a fresh temporary folder per test, with HOME and
// XDG_DATA_HOME pointed into it so the system's Application Support folders land there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora_test {

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }
  // Writes a file below the folder (creating parents) and returns its path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path m_path;
};

std::string ReadFile(const std::filesystem::path& path);

// Fixture: a temporary folder per test; HOME is <tmp>/home, XDG_DATA_HOME is
// <tmp>/home/.local/share, the runtime folder of named locks (XDG_RUNTIME_DIR) is
// <tmp>/runtime and the machine-wide folder (platform::MachineAppSupportDir, a test hook)
// is <tmp>/machine for the test's duration (all restored afterwards), so that no test
// leaves a file outside its own folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return m_dir->path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path userAppSupport() const { return home() / ".local" / "share"; }
  std::filesystem::path machineAppSupport() const { return root() / "machine"; }
  std::filesystem::path runtimeDir() const { return root() / "runtime"; }

  std::unique_ptr<TempDir> m_dir;

 private:
  std::string m_oldHome;
  std::string m_oldDataHome;
  std::string m_oldMachine;
  std::string m_oldRuntime;
  bool m_hadRuntime = false;
  std::string m_oldMachineVar;
  bool m_hadMachineVar = false;
  bool m_hadHome = false;
  bool m_hadDataHome = false;
};

}  // namespace velmora_test
