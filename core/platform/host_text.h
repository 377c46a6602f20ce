// Texts that the host hands a plug-in are 8-bit texts in its code page
// (Windows: the ANSI code page); a MySQL connection speaks UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tamrix::platform {

/// Converts a host text to UTF-8. Windows: from the ANSI code page. Elsewhere
/// host texts are UTF-8 already and are only checked. False (and `out` left
/// undefined) when the text cannot be converted or is not valid UTF-8.
bool HostTextToUtf8(std::string_view text, std::string& out);

/// Whether host texts arrive in an 8-bit code page and are converted (Windows).
bool HostTextsUseCodePage() noexcept;

/// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
/// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace tamrix::platform
