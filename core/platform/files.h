// The few file operations that the plug-ins' own state needs: where a user's
// application state belongs, and writes that survive a crash or power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::platform {

/// The folder for this application's state: `$TAMRIX_STATE_DIR` when set;
/// else Windows `%LOCALAPPDATA%\tamrix`, elsewhere `$XDG_STATE_HOME/tamrix` or
/// `~/.local/state/tamrix`. Empty when the environment names none.
std::string StateDirectory();

/// Appends `bytes` to the file at `path` (created when missing) and waits until
/// they are on the disk.
bool AppendDurably(const std::string& path, std::string_view bytes);

/// Replaces the file at `path` with `bytes` as a whole: a crash leaves either
/// the old file or the new one.
bool ReplaceDurably(const std::string& path, std::string_view bytes);

/// One regular file of the state folder. Opening never follows a symbolic link
/// and never blocks: a FIFO, device, folder or link where the file should be is
/// refused (a FIFO would otherwise hang the step). Offsets are 64-bit on every
/// build. Closed (and its lock released) on destruction.
class File {
 public:
  enum class Mode {
    kRead,       ///< an existing file, read only
    kReadWrite,  ///< read and write; created empty when missing
    kCreateNew,  ///< a new empty file; fails when anything is there already
  };
  enum class Status { kOk, kMissing, kRefused, kFailed };

  File() noexcept = default;
  ~File() { Close(); }
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status Open(const std::string& path, Mode mode) noexcept;
  bool is_open() const noexcept { return handle_ != kNone; }
  void Close() noexcept;

  bool Size(std::uint64_t& size) const noexcept;
  /// Reads up to `n` bytes at `offset`; `got` < `n` only at the end of the file.
  bool ReadAt(std::uint64_t offset, char* data, std::size_t n, std::size_t& got) const noexcept;
  /// Writes all of `bytes` at `offset` (not yet durable: see Sync).
  bool WriteAt(std::uint64_t offset, std::string_view bytes) noexcept;
  /// Waits until what was written is on the disk.
  bool Sync() noexcept;
  /// Takes the exclusive lock of the file (flock / LockFileEx), trying again
  /// with a short sleep until `timeout_ms` has passed; never waits longer. The
  /// lock is per opened file: two File objects of one process exclude each other.
  bool Lock(int timeout_ms) noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  ///< file descriptor / HANDLE
};

/// Removes the file at `path`; true when it is gone (also when it never was).
bool RemoveFile(const std::string& path) noexcept;

/// Puts the file `from` in place of `to` in one step, durably (the folder's
/// entry too, where the system needs that).
bool RenameReplacing(const std::string& from, const std::string& to) noexcept;

/// Creates the folder `path` and its parents when missing.
bool MakeDirectories(const std::string& path) noexcept;

}  // namespace tamrix::platform
