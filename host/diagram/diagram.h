// A diagram file (TOML): the blocks tamrix-host runs, each with its plug-in,
// instance number, clock, enable, input texts and settings by the names the
// setup dialog shows. User values live in a state file beside it, which only
// tamrix-host writes.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/block/extended.h"

namespace tamrix::host {

/// A mistake in a diagram or state file: "FILE:LINE: KEY: what is wrong".
class DiagramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Where a value was written, for messages.
struct Origin {
  std::string file;
  int line = 0;
  std::string key;  // dotted, e.g. "blocks.roof.settings.Port"
  std::string Where() const;
};

/// A text for a text input. `pins`: the input names it may go to, first match wins.
struct TextSpec {
  std::vector<std::string> pins;
  std::string text;
  Origin origin;
};

/// A setting by dialog name: a whole number, a dotted address ("address") or
/// the check box (a boolean).
struct SettingSpec {
  std::string name;
  std::variant<std::string, bool> value;
  Origin origin;
};

template <class T>
struct Numbered {
  std::size_t index;
  T value;
  Origin origin;
};

struct BlockSpec {
  std::string name;
  Origin origin;
  std::string plugin;  // as written
  std::optional<long> instance;
  long long period_ms = 60000;
  bool enable = true;
  Origin enable_origin;
  std::vector<TextSpec> texts;
  std::vector<SettingSpec> settings;
  std::vector<Numbered<block::Wide>> user;    // raw user elements, for experts
  std::vector<Numbered<block::Wide>> inputs;  // raw numeric inputs, for experts
  // A meter's serial device (its P1 cable) instead of a bridge's address and
  // port: tamrix-host serves it on a loopback port for the run.
  std::string serial;
  std::string serial_mode = "auto";
  Origin serial_origin;
};

/// Where readings are published over MQTT (the [mqtt] table).
struct MqttSpec {
  std::string host;
  int port = 1883;  // 8883 when ca_file is given and port is not
  std::string user;
  std::string password;  // from the environment variable password_env; never shown
  std::string password_env;
  std::string topic_prefix = "tamrix";
  std::string discovery_prefix = "homeassistant";  // "" turns discovery off
  std::string ca_file;                             // TLS, broker certificate checked
  Origin origin;                                   // the table's header
  Origin ca_file_origin;
};

/// The web page tamrix-host serves while it runs (the [web] table).
struct WebSpec {
  std::string host = "127.0.0.1";  // an IPv4 address
  int port = 8080;
  std::string user;      // basic auth when given
  std::string password;  // from the environment variable password_env; never shown
  std::string password_env;
  bool open = false;  // a listen address beyond loopback without a password
  Origin origin;      // the table's header
};

/// What energy costs (the [prices] table): per kWh delivered at tariff 1 and
/// 2 and returned (earned back), per m3 of gas.
struct PriceSpec {
  double t1 = 0, t2 = 0, exported = 0, gas = 0;
  std::string currency = "EUR";
};

struct Diagram {
  std::string path;
  std::string plugin_dir;  // "" when not given; relative to the diagram's folder
  std::string state_path;
  std::vector<BlockSpec> blocks;  // in file order
  std::optional<MqttSpec> mqtt;   // none: nothing is published
  std::optional<WebSpec> web;     // none: no web page
  std::optional<PriceSpec> prices;
};

/// The largest diagram or state file read; anything longer is refused.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;
/// The deepest a file may nest: dots in a key or table header plus open [ and {.
/// The TOML parser recurses per level, so this keeps a hostile file off the stack.
inline constexpr int kMaxNesting = 32;

/// Reads and checks a diagram file; throws DiagramError.
Diagram LoadDiagram(const std::string& path);

/// The diagram's block called `name`; nullptr when it has none.
const BlockSpec* FindBlock(const Diagram& d, std::string_view name);
/// The names of the diagram's blocks, for a message: "roof, meter".
std::string BlockNames(const Diagram& d);
/// The same from text (tests); `path` only names it in messages.
Diagram ParseDiagram(const std::string& text, const std::string& path);

/// User values per block name, as the state file keeps them.
using BlockState = std::map<std::size_t, block::Wide>;
using DiagramState = std::map<std::string, BlockState>;

/// The last value of a total that a block published, as published ("4.426"),
/// and the local day it was published on ("2026-06-21"): what is published
/// never goes below it.
struct PublishedTotal {
  std::string value;
  std::string day;
  bool operator==(const PublishedTotal&) const = default;
};
/// A block's totals by the name they are published under ("energy_total").
using BlockTotals = std::map<std::string, PublishedTotal>;
/// Per block name.
using PublishedTotals = std::map<std::string, BlockTotals>;

/// Reads the state file; empty when it does not exist. Throws DiagramError.
/// The published totals go to `totals` when given (a file without them, as
/// older runs wrote it, has none).
DiagramState LoadState(const std::string& path, PublishedTotals* totals = nullptr);
/// Writes the state file whole (a crash leaves the old file or the new one);
/// false with `error` set when it cannot be written.
bool SaveState(const std::string& path, const DiagramState& state, std::string& error,
               const PublishedTotals* totals = nullptr);

/// "60s", "500ms", "2m", "1h", "1.5s", or a number of seconds; nothing for
/// anything else, a negative value or one above a day.
std::optional<long long> ParseDurationMs(std::string_view text);
/// A whole number written in digits only (optional minus), within [lo, hi];
/// nothing for anything else, however many digits (never wraps).
std::optional<long long> ParseInteger(std::string_view text, long long lo, long long hi);
/// A decimal number ("12", "-3.5", "1e3"), wholly used; nothing otherwise.
std::optional<block::Wide> ParseNumber(std::string_view text);

}  // namespace tamrix::host
