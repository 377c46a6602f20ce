// One run per diagram: a run (or a configure) holds its diagram, known by the
// file's real path, from before it reads the state until after it has written
// it. Two runs of one diagram would read every device and log every row twice.
// The key is the path, not the state folder: the service keeps its state in
// its own folder and a hand run beside the diagram, and they must still meet.
// Nothing is written anywhere, so the service user and root meet alike, and a
// process that dies (even killed) lets the diagram go with it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tamrix::host {

class DiagramLock {
 public:
  /// Holds the diagram `path` (reached by any link or relative path: its real
  /// path counts). Null with `error` set when another process holds it (named
  /// by its id and command where the system tells them) or the file is not
  /// there. Never waits.
  static std::unique_ptr<DiagramLock> Acquire(const std::string& path, std::string& error);
  ~DiagramLock();  // lets the diagram go
  DiagramLock(const DiagramLock&) = delete;
  DiagramLock& operator=(const DiagramLock&) = delete;

  /// The diagram's real path, the key of the lock.
  const std::string& real_path() const { return real_path_; }

 private:
  struct Handle;
  DiagramLock(std::string real_path, std::unique_ptr<Handle> handle);
  std::string real_path_;
  std::unique_ptr<Handle> handle_;
};

/// The message for a diagram another process holds. `real` is added when the
/// path as given is more than a relative form of it (a link, say); `holder` is
/// "process 4242 (tamrix-host)", "process 4242" or "another process".
inline std::string DiagramHeldMessage(const std::string& given, const std::string& real,
                                      const std::string& holder) {
  std::error_code ec;
  const std::filesystem::path plain = std::filesystem::absolute(given, ec).lexically_normal();
  const bool same = real.empty() || (!ec && plain == std::filesystem::path(real));
  return (same ? given : given + " (" + real + ")") + ": the diagram is in use by " + holder +
         "; one run or configure per diagram at a time: stop it first";
}

}  // namespace tamrix::host
