#pragma once
// The two calls that decide whether a replaced file survives a crash: the
// fsync that puts bytes (or a directory's names) on the disk, and the rename
// that puts a new file in the place of an old one. A replace is durable when
// the new file was synced before its rename and its directory after it;
// otherwise a crash can leave an empty executable or a lost app.ini behind.
//
// Every fsync and rename of the product goes through here, so that a test
// can hear them all, in order, with a DurableCallLog. The build's lint
// refuses a bare ::fsync, ::rename or ::renameat anywhere else.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::base {

// fsync(2), retried while interrupted; 0, or the errno of the failure.
int SyncFd(int fd);
// renameat(2), for AT_FDCWD too; 0, or -1 with errno set, as renameat.
int RenameAt(int fromDir, const char* from, int toDir, const char* to);
// rename(2) by path, the same way.
int Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens path (a file or a directory, following no link at the last name)
// and syncs it: "open <path>: …" or "fsync <path>: …".
Status SyncPath(const std::filesystem::path& path);
// The directory that holds path, after a rename into it.
Status SyncParent(const std::filesystem::path& path);

// One call as a test hears it. A file is known by its device and inode, so
// that a sync of the temporary name matches the rename that publishes it.
struct DurableCall {
  enum class Kind { Sync, Rename };
  Kind What = Kind::Sync;
  dev_t Dev = 0;  // Sync: what was synced; Rename: the file renamed
  ino_t Ino = 0;
  bool Directory = false;  // what was synced, or renamed, is a directory
  dev_t DirDev = 0;        // Rename: the directory it was renamed into
  ino_t DirIno = 0;
  std::string Path;  // Sync: where it was; Rename: the name it got
};

// Records every successful SyncFd and RenameAt of the process while it
// lives. Logs nest: the newest one hears the calls, and the one before it
// again once it is gone.
class DurableCallLog {
 public:
  DurableCallLog();
  ~DurableCallLog();
  DurableCallLog(const DurableCallLog&) = delete;
  DurableCallLog& operator=(const DurableCallLog&) = delete;

  std::vector<DurableCall> Calls() const;
  // Called with each call as the log hears it, right after the call: for a
  // test that acts at one (copies the disk as a kill there would leave it).
  // It runs with the logs locked, so it must not sync or rename itself.
  void OnCall(std::function<void(const DurableCall&)> fn);

  // For the seam only.
  void Add(DurableCall c);

 private:
  mutable std::mutex mu_;
  std::vector<DurableCall> calls_;
  std::function<void(const DurableCall&)> onCall_;
  DurableCallLog* previous_ = nullptr;
};

}  // namespace hovrel::base
