// The few file operations that the plug-ins' own state needs: where a user's
// application state belongs, and writes that survive a crash or power cut.
#pragma once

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

}  // namespace tamrix::platform
