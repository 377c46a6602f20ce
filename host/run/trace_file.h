// The file tamrix-host --trace hands the plug-ins (through TAMRIX_DIAGNOSTICS)
// when none is named: new, private to this user, under a name nobody can guess
// in advance, so no one can plant a link there that the plug-ins would follow.
#pragma once

#include <memory>
#include <string>

namespace tamrix::host {

class TraceFile {
 public:
  /// Creates the file (mode 0600 on POSIX) in $XDG_RUNTIME_DIR when that is a
  /// folder of this user's only, else in a new private folder under $TMPDIR or
  /// /tmp; on Windows in the user's temporary folder. Null with `error` set
  /// when it cannot be made.
  static std::unique_ptr<TraceFile> Create(std::string& error);
  ~TraceFile();  // removes the file, and the folder made for it
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  TraceFile(std::string path, std::string folder)
      : path_(std::move(path)), folder_(std::move(folder)) {}
  std::string path_;
  std::string folder_;  // made for the file; empty when it was there already
};

}  // namespace tamrix::host
