#include "common/util/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/util/named_mutex_scope.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kHelperNameVar = "VELMORA_NAMED_MUTEX_HELPER_NAME";

// Lock files go to a temporary runtime folder per test, shared with the helper processes.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* szOld = std::getenv("XDG_RUNTIME_DIR");
    m_bHadRuntime = szOld != nullptr;
    if (m_bHadRuntime) m_strOldRuntime = szOld;
    std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", m_dir.str().c_str(), 1);
  }
  void TearDown() override {
    if (m_bHadRuntime)
      setenv("XDG_RUNTIME_DIR", m_strOldRuntime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  velmora_test::TempDir m_dir;
  std::string m_strOldRuntime;
  bool m_bHadRuntime = false;
};

// Another process that takes the lock, says "locked" on its standard output, and unlocks
// and ends when its standard input closes (unless it is killed first).
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::string& strName) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    setenv(kHelperNameVar, strName.c_str(), 1);
    const int nSpawn = velmora_test::SpawnHelperTest("NamedMutexHelper.DISABLED_HoldLock", &actions, m_pid);
    unsetenv(kHelperNameVar);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    m_fdToChild = toChild[1];
    m_fdFromChild = fromChild[0];
    if (nSpawn != 0) throw std::runtime_error("posix_spawn");
  }
  ~LockHolderProcess() {
    Release();
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    close(m_fdFromChild);
  }

  // Waits until the helper says it holds the lock.
  bool WaitLocked() {
    std::string strOut;
    char ch;
    while (read(m_fdFromChild, &ch, 1) == 1) {
      strOut.push_back(ch);
      if (strOut.find("locked\n") != std::string::npos) return true;
    }
    return false;
  }
  void Release() {
    if (m_fdToChild >= 0) close(m_fdToChild);
    m_fdToChild = -1;
  }
  // Kills the helper while it holds the lock and waits until it is gone.
  void Kill() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // Waits for a released helper to end; true when it ended normally.
  bool WaitExit() {
    const bool bSuccess = velmora_test::WaitForSuccess(m_pid);
    m_pid = -1;
    return bSuccess;
  }

 private:
  pid_t m_pid = -1;
  int m_fdToChild = -1;
  int m_fdFromChild = -1;
};

std::string UniqueName(const char* szPrefix) { return szPrefix + std::to_string(getpid()); }

TEST(NamedMutexHelper, DISABLED_HoldLock) {
  const char* szName = std::getenv(kHelperNameVar);
  ASSERT_NE(szName, nullptr);
  CNamedMutex mutex(szName);
  ASSERT_TRUE(mutex.Lock());
  ASSERT_EQ(write(STDOUT_FILENO, "locked\n", 7), 7);
  char ch;
  while (read(STDIN_FILENO, &ch, 1) > 0) {
  }
  EXPECT_TRUE(mutex.Unlock());
}

TEST_F(NamedMutexTest, SecondHolderIsRefusedUntilTheFirstUnlocks) {
  CNamedMutex first("Velmora-test-one");
  CNamedMutex second("Velmora-test-one");
  EXPECT_EQ(first.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
  EXPECT_TRUE(first.IsLocked());
  EXPECT_EQ(second.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  EXPECT_FALSE(second.IsLocked());
  EXPECT_TRUE(first.Unlock());
  EXPECT_EQ(second.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
}

TEST_F(NamedMutexTest, IsNotRecursive) {
  velmora_test::LogCapture capture;
  CNamedMutex mutex("Velmora-test-twice");
  ASSERT_TRUE(mutex.Lock());
  EXPECT_FALSE(mutex.Lock());
  EXPECT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_FAILED);
  EXPECT_TRUE(capture.Contains("!IsLocked() is false"));
  EXPECT_TRUE(mutex.IsLocked());
  // Held once: one unlock frees it for others.
  EXPECT_TRUE(mutex.Unlock());
  CNamedMutex other("Velmora-test-twice");
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
}

TEST_F(NamedMutexTest, UnlockWithoutHoldingChangesNothing) {
  CNamedMutex holder("Velmora-test-unheld");
  CNamedMutex idle("Velmora-test-unheld");
  ASSERT_TRUE(holder.Lock());
  EXPECT_TRUE(idle.Unlock());
  EXPECT_EQ(idle.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
}

TEST_F(NamedMutexTest, DestroyingTheHolderFreesTheLock) {
  auto pHolder = std::make_unique<CNamedMutex>("Velmora-test-destroy");
  ASSERT_TRUE(pHolder->Lock());
  CNamedMutex other("Velmora-test-destroy");
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  pHolder.reset();
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
}

TEST_F(NamedMutexTest, NamesAreAdjustedBeforeUse) {
  struct Case {
    const char* szName;
    const char* szSharesWith;
    const char* szLockName;
    bool bReported;
  };
  const Case kCases[] = {
      // 40 characters: cut to the first 30.
      {"0123456789abcdef0123456789ABCDEFGHIJKLMN", "0123456789abcdef0123456789ABCDzzzzzzzzzz",
       "0123456789abcdef0123456789ABCD", true},
      // Exactly 30 characters are used as they are: nothing is cut, nothing reported.
      {"0123456789abcdef0123456789abcd", "0123456789abcdef0123456789abcd", "0123456789abcdef0123456789abcd", false},
      {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdX", "0123456789abcdef0123456789abcd", true},
      {"Brackwater\\Velmora\\x", "Brackwater-Velmora-x", "Brackwater-Velmora-x", false},
      // Names are one file name each, whatever they hold.
      {"../escape/attempt", "../escape/attempt", "../escape/attempt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    velmora_test::LogCapture capture;
    CNamedMutex mutex(c.szName);
    EXPECT_EQ(mutex.GetName(), CBWString(c.szName));
    EXPECT_EQ(mutex.GetLockName(), CBWString(c.szLockName));
    EXPECT_EQ(capture.Contains("strName.length() < kSemNameMaxLen is false"), c.bReported);
    EXPECT_EQ(capture.Contains("New (truncated) semaphore ID: " + std::string(c.szLockName)), c.bReported);
    ASSERT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
    CNamedMutex other(c.szSharesWith);
    EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  }
  // Every lock file sits in the lock folder, whatever its name held.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir.path())) {
    if (entry.is_directory()) {
      EXPECT_EQ(entry.path(), m_dir.path() / "velmora");
      continue;
    }
    EXPECT_EQ(entry.path().parent_path(), m_dir.path() / "velmora") << entry.path();
  }
}

TEST_F(NamedMutexTest, ScopeHoldsForItsBlock) {
  velmora_test::LogCapture capture;
  CNamedMutex mutex("Velmora-test-scope");
  CNamedMutex other("Velmora-test-scope");
  {
    CNamedMutexScope scope(&mutex);
    EXPECT_TRUE(scope.IsLocked());
    EXPECT_TRUE(capture.Contains("Locked mutex: Velmora-test-scope"));
    EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  }
  EXPECT_TRUE(capture.Contains("Unlocking mutex: Velmora-test-scope"));
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
}

TEST_F(NamedMutexTest, FailedLockIsNeverTakenForHeld) {
  // A runtime folder that cannot hold lock files: the mutex has no lock at all.
  const std::filesystem::path blocker = m_dir.WriteFile("not-a-folder", "");
  setenv("XDG_RUNTIME_DIR", blocker.c_str(), 1);
  velmora_test::LogCapture capture;
  CNamedMutex mutex("Velmora-test-broken");
  EXPECT_TRUE(capture.ContainsSubstring("Failed to create/open semaphore. Error: "));
  EXPECT_FALSE(mutex.Lock());
  EXPECT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_FAILED);
  EXPECT_TRUE(capture.Contains("m_pvMutex is NULL"));

  CNamedMutexScope scope(&mutex);
  EXPECT_FALSE(scope.IsLocked());
  EXPECT_TRUE(capture.Contains("Call m_pNamedMutex->Lock() failed"));
  EXPECT_FALSE(capture.Contains("Locked mutex: Velmora-test-broken"));

  CNamedMutexScope nullScope(nullptr);
  EXPECT_FALSE(nullScope.IsLocked());
  EXPECT_TRUE(capture.Contains("m_pNamedMutex is NULL"));
}

// A thread that locks while another holder has the lock: it says when it is about to lock,
// and when Lock returned. The holder checks, after the waiter is known to be on its way in
// (and after a pause that lets it reach the system call), that Lock has not returned while
// the lock is held: Lock returning early would be a fault.
class LockWaiter {
 public:
  explicit LockWaiter(CNamedMutex& mutex)
      : m_thread([this, &mutex] {
          m_bAboutToLock = true;
          m_bLocked = mutex.Lock();
          m_bReturned = true;
        }) {}
  ~LockWaiter() {
    if (m_thread.joinable()) m_thread.join();
  }
  // True when the waiter is about to lock and, a while later, still has not returned.
  bool IsWaiting() const {
    while (!m_bAboutToLock) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !m_bReturned;
  }
  bool JoinLocked() {
    m_thread.join();
    return m_bLocked;
  }

 private:
  std::atomic<bool> m_bAboutToLock{false};
  std::atomic<bool> m_bReturned{false};
  bool m_bLocked = false;
  std::thread m_thread;
};

TEST_F(NamedMutexTest, LockWaitsForAnotherThreadsHolder) {
  CNamedMutex holder("Velmora-test-thread");
  ASSERT_TRUE(holder.Lock());
  CNamedMutex mine("Velmora-test-thread");
  LockWaiter waiter(mine);
  EXPECT_TRUE(waiter.IsWaiting());
  EXPECT_TRUE(holder.Unlock());
  EXPECT_TRUE(waiter.JoinLocked());
  EXPECT_EQ(holder.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
}

TEST_F(NamedMutexTest, AnotherProcessHoldingRefusesThenLetsGo) {
  const std::string strName = UniqueName("Velmora-proc-");
  LockHolderProcess helper(strName);
  ASSERT_TRUE(helper.WaitLocked());
  CNamedMutex mutex(strName.c_str());
  EXPECT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);

  // Lock waits for the other process to unlock.
  LockWaiter waiter(mutex);
  EXPECT_TRUE(waiter.IsWaiting());
  helper.Release();
  EXPECT_TRUE(waiter.JoinLocked());
  EXPECT_TRUE(helper.WaitExit());
}

// The common fixture gives each test its own runtime folder: lock files never land in the
// user's real one (or the shared fallback folder).
class NamedMutexFixtureTest : public velmora_test::TempDirTest {};

TEST_F(NamedMutexFixtureTest, LockFilesStayInTheTestsFolder) {
  const char* szRuntime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(szRuntime, nullptr);
  EXPECT_EQ(std::filesystem::path(szRuntime), runtimeDir());
  CNamedMutex mutex("Velmora-test-fixture");
  ASSERT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
  EXPECT_TRUE(std::filesystem::exists(runtimeDir() / "velmora" / "Velmora-test-fixture.lock"));
}

TEST_F(NamedMutexTest, LockOfAKilledHolderIsFreeAgain) {
  const std::string strName = UniqueName("Velmora-kill-");
  LockHolderProcess helper(strName);
  ASSERT_TRUE(helper.WaitLocked());
  CNamedMutex mutex(strName.c_str());
  EXPECT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  helper.Kill();
  EXPECT_EQ(mutex.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
}

// A child made by fork() inherits the parent's lock file descriptor. Its lock must still
// die with it, and its unlock must not release the parent's lock.
TEST_F(NamedMutexTest, ForkedChildsLockDiesWithItAndLeavesTheParentsAlone) {
  const std::string strName = UniqueName("Velmora-fork-");
  CNamedMutex shared(strName.c_str());
  CNamedMutex other(strName.c_str());

  int arrPipe[2];
  ASSERT_EQ(pipe(arrPipe), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(arrPipe[0]);
    const char cResult = shared.TryLock() == CNamedMutex::LOCK_RESULT_LOCKED ? 'l' : 'n';
    if (write(arrPipe[1], &cResult, 1) != 1) _exit(1);
    pause();  // hold until killed
    _exit(0);
  }
  close(arrPipe[1]);
  char cResult = 0;
  ASSERT_EQ(read(arrPipe[0], &cResult, 1), 1);
  close(arrPipe[0]);
  ASSERT_EQ('l', cResult);
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
  EXPECT_TRUE(other.Unlock());

  // The parent holds; a child that unlocks its inherited copy releases nothing.
  ASSERT_EQ(shared.TryLock(), CNamedMutex::LOCK_RESULT_LOCKED);
  const pid_t pidUnlocker = fork();
  ASSERT_GE(pidUnlocker, 0);
  if (pidUnlocker == 0) {
    shared.Unlock();
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pidUnlocker, &nStatus, 0), pidUnlocker);
  EXPECT_EQ(other.TryLock(), CNamedMutex::LOCK_RESULT_NOLOCK);
  EXPECT_TRUE(shared.Unlock());
}

}  // namespace
