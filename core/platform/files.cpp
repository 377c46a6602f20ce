/*
 * Finds the state folder and offers two durable writes built on stdio plus a platform sync.
 * AppendDurably writes, flushes the stdio buffer, syncs and closes. ReplaceDurably writes a
 * sibling "<path>.new" in the same way and renames it over the target.
 */
#include "core/platform/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/platform/files_detail.h"

namespace tamrix::platform {

std::string StateDirectory() {
  // Tests and portable set-ups name the folder themselves.
  const char* own = std::getenv("TAMRIX_STATE_DIR");
  if (own != nullptr && own[0] != '\0') return own;
  return detail::DefaultStateDirectory();
}

bool AppendDurably(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return false;
  // Succeeds only when the write, flush, sync and close all succeed, and the file is closed even
  // after a failed write.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                       std::fflush(f) == 0 && detail::SyncToDisk(f);
  return std::fclose(f) == 0 && written;
}

bool ReplaceDurably(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".new";
  // "wb" truncates any "<path>.new" that is already there.
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
                       std::fflush(f) == 0 && detail::SyncToDisk(f);
  // On failure the temporary file is removed and the old file is left untouched.
  if (std::fclose(f) != 0 || !written) {
    std::remove(temp.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);  // replaces the old file in one step
  return !ec;
}

}  // namespace tamrix::platform
