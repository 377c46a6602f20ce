// A file of environment variables in the format of a systemd unit's
// EnvironmentFile= (the service's /etc/tamrix/environment), so that check, run
// and configure by hand see the passwords the service sees.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tamrix::host {

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

/// Reads `text` as systemd does: NAME=VALUE lines, blank lines and lines
/// starting with '#' or ';' left out, whitespace around names and unquoted
/// values dropped, a value in "..." (with \\ escapes) or '...' taken as it
/// stands, a backslash at a line's end joining the next. False with `error`
/// ("LINE: why") for a line that is no assignment.
bool ParseEnvironmentFile(const std::string& text, EnvironmentVariables& out, std::string& error);

/// Reads the file `path` and sets its variables for this process (and the
/// plug-ins it loads). False with `error` ("PATH: why" or "PATH:LINE: why").
bool LoadEnvironmentFile(const std::string& path, std::string& error);

}  // namespace tamrix::host
