// Watches a folder tree for the changes other processes make in it (inotify), so that a
// test can act the moment a file or folder appears, is written or is renamed. Folders
// made below a watched one are watched too, down to a depth given at the start; folders
// that go away are dropped. One thread uses an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora_test {

class FolderWatch {
 public:
  enum class Change { kCreated, kWritten, kClosedWritten, kMovedFrom, kMovedTo, kRemoved };
  struct Event {
    std::filesystem::path folder;  // the watched folder the change happened in
    std::string name;              // the entry's name in it
    Change change;
    bool bFolder;  // the entry is a folder
    std::filesystem::path Path() const { return folder / name; }
  };

  // Watches root and the folders below it down to nDepth levels (0: root only). root may
  // not exist yet; its parent must, and root is watched once it is made.
  FolderWatch(const std::filesystem::path& root, int nDepth);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool IsValid() const { return m_nFd >= 0; }
  // The changes seen, waiting up to tdBound for the first; none when none came.
  std::vector<Event> Read(std::chrono::milliseconds tdBound);
  // Forgets the changes seen so far.
  void Drain();

 private:
  // Watches folder (at nDepth below the root, -1 for the root's parent) and, within the
  // depth, the folders already in it.
  void Add(const std::filesystem::path& folder, int nDepth);
  int Depth(const std::filesystem::path& folder) const;

  std::filesystem::path m_root;
  int m_nMaxDepth;
  int m_nFd = -1;
  std::map<int, std::filesystem::path> m_mapFolders;
};

}  // namespace velmora_test
