// One run per state file: a lock file beside the state file, held by a run (or
// a configure) from before it reads the state until after it has written it.
// A run writes back the whole file as it read it at its start with its own
// blocks' values merged in, so of two runs that share a state file the one
// that ends last would undo the other's user values. One diagram is held by
// DiagramLock; this one is for two diagrams whose state files are one (the
// key `state`, or two diagrams of one name in the service's state folder).
#pragma once

#include <memory>
#include <string>

namespace tamrix::host {

class StateLock {
 public:
  /// Takes the lock of the state file `state_path` (the file `state_path` +
  /// ".lock", which holds the holder's process id). Null with `error` set when
  /// another process holds it (named by its id) or the lock file cannot be made.
  /// Never waits.
  static std::unique_ptr<StateLock> Acquire(const std::string& state_path, std::string& error);
  ~StateLock();  // empties the lock file and lets it go
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  struct Handle;
  StateLock(std::string path, std::unique_ptr<Handle> handle);
  std::string path_;
  std::unique_ptr<Handle> handle_;
};

/// The lock file's name for a state file.
inline std::string LockPath(const std::string& state_path) {
  return state_path + ".lock";
}

/// The message for a lock another process holds; `holder` is the id it wrote
/// (empty when it has not written it yet).
inline std::string HeldMessage(const std::string& lock_path, const std::string& holder) {
  return lock_path + ": the state file is in use by tamrix-host " +
         (holder.empty() ? std::string("(its process id not yet written)") : "process " + holder) +
         "; another diagram keeps its user values there too: one run or configure per state "
         "file at a time";
}

}  // namespace tamrix::host
