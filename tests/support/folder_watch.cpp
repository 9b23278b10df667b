/*
 * Turns raw inotify records into events with a folder, a name and a kind of change. Add() maps
 * each watch number to its folder's path, and Read() looks the number up there, works out the
 * depth and calls Add() again for folders that appear. New folders are therefore only picked up
 * while someone keeps calling Read().
 */
#include "tests/support/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace velmora_test {

namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

// The parent is watched at depth -1, since a root that does not exist yet can only be noticed
// there.
FolderWatch::FolderWatch(const fs::path& root, int nDepth) : m_root(root), m_nMaxDepth(nDepth) {
  m_nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_nFd < 0) return;
  Add(m_root.parent_path(), -1);
}

FolderWatch::~FolderWatch() {
  if (m_nFd >= 0) close(m_nFd);
}

// With root /t/a, /t/a/b/c gives 2 and /t gives -1; a path outside the root gives one more than
// the maximum, which Add() turns away.
int FolderWatch::Depth(const fs::path& folder) const {
  if (folder == m_root.parent_path()) return -1;
  int nDepth = 0;
  for (fs::path at = folder; at != m_root; at = at.parent_path()) {
    if (!at.has_relative_path() || at == at.parent_path()) return m_nMaxDepth + 1;
    ++nDepth;
  }
  return nDepth;
}

void FolderWatch::Add(const fs::path& folder, int nDepth) {
  if (nDepth > m_nMaxDepth) return;
  // The watch comes before the listing, so a subfolder made in between is not missed.
  const int nWatch = inotify_add_watch(m_nFd, folder.c_str(), kMask);
  if (nWatch < 0) return;
  // A folder renamed keeps its watch: the new path replaces the old.
  m_mapFolders[nWatch] = folder;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (nDepth < 0 && entry.path() != m_root) continue;
    Add(entry.path(), nDepth + 1);
  }
}

std::vector<FolderWatch::Event> FolderWatch::Read(std::chrono::milliseconds tdBound) {
  std::vector<Event> vecEvents;
  if (m_nFd < 0) return vecEvents;
  pollfd objPoll{m_nFd, POLLIN, 0};
  if (poll(&objPoll, 1, static_cast<int>(tdBound.count())) <= 0) return vecEvents;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t nRead = read(m_nFd, buffer, sizeof(buffer));
    if (nRead <= 0) break;
    for (ssize_t nAt = 0; nAt < nRead;) {
      const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
      // Advances before any continue below, or a skipped record would be read forever; len
      // includes the name's padding.
      nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
      const auto it = m_mapFolders.find(pEvent->wd);
      if (it == m_mapFolders.end()) continue;
      if ((pEvent->mask & IN_IGNORED) != 0) {
        m_mapFolders.erase(it);
        continue;
      }
      if (pEvent->len == 0) continue;
      // A copy, because Add() below may change the map.
      const fs::path folder = it->second;
      const std::string strName = pEvent->name;
      const bool bFolder = (pEvent->mask & IN_ISDIR) != 0;
      const int nDepth = Depth(folder);
      if (nDepth < 0 && folder / strName != m_root) continue;
      // Later tests win over earlier ones; a plain IN_MODIFY keeps kWritten.
      Change eChange = Change::kWritten;
      if ((pEvent->mask & IN_CREATE) != 0) eChange = Change::kCreated;
      if ((pEvent->mask & IN_CLOSE_WRITE) != 0) eChange = Change::kClosedWritten;
      if ((pEvent->mask & IN_MOVED_FROM) != 0) eChange = Change::kMovedFrom;
      if ((pEvent->mask & IN_MOVED_TO) != 0) eChange = Change::kMovedTo;
      if ((pEvent->mask & IN_DELETE) != 0) eChange = Change::kRemoved;
      if (bFolder && (eChange == Change::kCreated || eChange == Change::kMovedTo)) Add(folder / strName, nDepth + 1);
      vecEvents.push_back(Event{folder, strName, eChange, bFolder});
    }
  }
  return vecEvents;
}

void FolderWatch::Drain() {
  while (!Read(std::chrono::milliseconds(0)).empty()) {
  }
}

}  // namespace velmora_test
