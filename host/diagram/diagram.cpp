/*
 * Reads the diagram, a TOML file naming the blocks to run and the host's database, MQTT, web and
 * price settings, into a Diagram. It also reads and writes the state file of user values and
 * published totals. Every text goes through ParseToml, which caps the size and pre-scans the
 * nesting depth before handing it to toml++. Each reader walks its table's keys, refuses unknown
 * ones and converts values with small checked helpers. Every failure throws DiagramError with the
 * file, line and dotted key from an Origin.
 */
#include "host/diagram/diagram.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "core/block/number_text.h"
#include "core/platform/files.h"
#include "host/bridge/serial_mode.h"

namespace tamrix::host {

// Gives "file:line: key", dropping the line when it is 0 or less and the key when it is empty. For
// example, {"d.toml", 12, "blocks.pv.period"} gives "d.toml:12: blocks.pv.period".
std::string Origin::Where() const {
  std::string s = file;
  if (line > 0) {
    s += ':';
    s += std::to_string(line);
  }
  if (!key.empty()) {
    s += ": ";
    s += key;
  }
  return s;
}

namespace {

[[noreturn]] void Fail(const Origin& at, const std::string& what) {
  throw DiagramError(at.Where() + ": " + what);
}

// The dotted key grows by one part per level: prefix "blocks.pv" and key "period" give
// "blocks.pv.period". The line is where toml++ found the key.
Origin At(const std::string& file, const toml::key& k, const std::string& prefix) {
  return Origin{file, static_cast<int>(k.source().begin.line),
                prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str())};
}

// Takes a quoted text, or a whole number as its decimal text, so port = 3306 and port = "3306"
// give the same text. Floats, booleans and tables fail, with `what` naming what was wanted.
std::string Scalar(const toml::node& v, const Origin& at, const char* what) {
  if (const auto* s = v.as_string()) return s->get();
  if (const auto* i = v.as_integer()) return std::to_string(i->get());
  Fail(at, std::string("expected ") + what + " (a text in quotes or a whole number)");
}

// Unlike Scalar, a number is refused here: only a quoted text passes.
std::string Text(const toml::node& v, const Origin& at) {
  if (const auto* s = v.as_string()) return s->get();
  Fail(at, "expected a text in quotes");
}

// Used for every nested table, so a key given a plain value where a table belongs fails at that
// key's line.
const toml::table& Table(const toml::node& v, const Origin& at) {
  if (const auto* t = v.as_table()) return *t;
  Fail(at, "expected a table");
}

// Accepts a TOML integer or float, or a text that ParseNumber reads. The text form carries values
// a TOML number cannot, and SaveState writes user values that way.
block::Wide Number(const toml::node& v, const Origin& at) {
  if (const auto* i = v.as_integer()) return static_cast<block::Wide>(i->get());
  if (const auto* f = v.as_floating_point()) return static_cast<block::Wide>(f->get());
  if (const auto* s = v.as_string()) {
    if (auto n = ParseNumber(s->get())) return *n;
  }
  Fail(at, "expected a number");
}

// Reads a key as an index from 0 to max. An all-digit key gets the "out of range" note: key "101"
// with max 100 says "out of range: expected a user element from 0 to 100", while "x" gives only
// the expectation.
std::size_t Index(const toml::key& k, const Origin& at, long long max, const char* what) {
  const std::string_view text = k.str();
  const auto n = ParseInteger(text, 0, max);
  if (!n) {
    const bool digits =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    Fail(at, std::string(digits ? "out of range: " : "") + "expected " + what + " from 0 to " +
                 std::to_string(max));
  }
  return static_cast<std::size_t>(*n);
}

// The database connection: each key names the text input it fills.
struct DatabaseKey {
  const char* key;
  const char* pin;
};
// ReadDatabase matches keys against this table; password_env is looked up under "password", so it
// fills the same $Pwd pin.
constexpr DatabaseKey kDatabaseKeys[] = {
    {"host", "$Ip"}, {"port", "$Port"}, {"user", "$Usr"}, {"password", "$Pwd"}, {"name", "$Serv"}};

// The value of an environment variable the diagram names, such as a password
// kept in a service's EnvironmentFile rather than in the diagram.
std::string FromEnvironment(const std::string& name, const Origin& at) {
  // An empty name is treated as unset rather than passed to getenv. A set but empty variable is
  // returned as an empty text, and each caller decides whether that is allowed.
  const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
  if (value == nullptr) Fail(at, "environment variable \"" + name + "\" is not set");
  return value;
}

void ReadDatabase(const toml::table& t, const std::string& file, const std::string& prefix,
                  std::vector<TextSpec>& out) {
  // With both keys given, whichever came later would silently replace the other's $Pwd, so the
  // pair is refused outright.
  if (t.contains("password") && t.contains("password_env")) {
    Fail(At(file, t.find("password_env")->first, prefix),
         "give password or password_env, not both");
  }
  for (auto&& [k, v] : t) {
    const Origin at = At(file, k, prefix);
    std::string text;
    const DatabaseKey* d = nullptr;
    if (k.str() == "password_env") {
      // The password from the environment (a service's EnvironmentFile), so
      // that the diagram itself need not hold it.
      text = FromEnvironment(Text(v, at), at);
      d = std::find_if(std::begin(kDatabaseKeys), std::end(kDatabaseKeys),
                       [](const DatabaseKey& x) { return std::string_view(x.key) == "password"; });
    } else {
      d = std::find_if(std::begin(kDatabaseKeys), std::end(kDatabaseKeys),
                       [&](const DatabaseKey& x) { return k.str() == x.key; });
      if (d == std::end(kDatabaseKeys)) {
        Fail(at, "unknown key (host, port, user, password, password_env, name)");
      }
      text = Scalar(v, at, "a text");
    }
    // A block's own entry replaces the shared one.
    std::erase_if(out, [&](const TextSpec& s) { return s.pins.front() == d->pin; });
    out.push_back(TextSpec{{d->pin}, std::move(text), at});
  }
}

// A topic prefix a broker takes literally: no wildcard, no NUL.
bool PlainTopic(std::string_view s) {
  // The length-3 view puts the NUL into the search set; a plain "+#\0" literal would end at the
  // NUL and search only for + and #.
  return s.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

// Keys may come in any order, so the rules that span keys (host given, a password needs a user,
// the TLS port) run after the loop.
MqttSpec ReadMqtt(const toml::table& t, const Origin& origin) {
  const std::string& file = origin.file;
  MqttSpec m;
  m.origin = origin;
  bool has_port = false;
  Origin password_at;
  for (auto&& [k, v] : t) {
    const Origin at = At(file, k, "mqtt");
    const std::string_view key = k.str();
    if (key == "host") {
      m.host = Text(v, at);
      if (m.host.empty()) Fail(at, "expected the broker's host name or address");
    } else if (key == "port") {
      const auto* i = v.as_integer();
      if (i == nullptr || i->get() < 1 || i->get() > 65535)
        Fail(at, "expected a port number from 1 to 65535");
      m.port = static_cast<int>(i->get());
      has_port = true;
    } else if (key == "user") {
      m.user = Text(v, at);
    } else if (key == "password_env") {
      m.password_env = Text(v, at);
      password_at = at;
      // The variable is read at once, so a missing one fails with the password_env key's own line.
      m.password = FromEnvironment(m.password_env, at);
    } else if (key == "topic_prefix") {
      m.topic_prefix = Text(v, at);
      if (m.topic_prefix.empty() || !PlainTopic(m.topic_prefix))
        Fail(at, "expected a topic without + or #, such as \"tamrix\"");
    } else if (key == "discovery_prefix") {
      m.discovery_prefix = Text(v, at);
      if (!PlainTopic(m.discovery_prefix))
        Fail(at, "expected a topic without + or #, such as \"homeassistant\"");
    } else if (key == "ca_file") {
      m.ca_file = Text(v, at);
      m.ca_file_origin = at;
      if (m.ca_file.empty())
        Fail(at, "expected the file of the CA that signed the broker's certificate");
    } else {
      Fail(at,
           "unknown key (host, port, user, password_env, topic_prefix, discovery_prefix, "
           "ca_file)");
    }
  }
  if (m.host.empty()) Fail(origin, "no host = \"...\": the broker to publish to");
  if (!m.password_env.empty() && m.user.empty()) Fail(password_at, "a password needs a user");
  // A CA file without an explicit port selects 8883, the usual port for MQTT over TLS; a port
  // given in the diagram always wins.
  if (!m.ca_file.empty() && !has_port) m.port = 8883;
  return m;
}

// "127.0.0.1", a loopback address: the page stays on this computer.
bool Loopback(const std::string& ipv4) {
  return ipv4.starts_with("127.");
}

// A dotted IPv4 address, each part 0 to 255.
bool DottedQuad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t dot = std::min(text.find('.', i), text.size());
    if (!ParseInteger(std::string_view(text).substr(i, dot - i), 0, 255) ||
        (dot - i > 1 && text[i] == '0'))
      return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

// All checks run after the loop, because listen, user and password_env may come in any order.
WebSpec ReadWeb(const toml::table& t, const Origin& origin) {
  WebSpec w;
  w.origin = origin;
  Origin listen_at = origin, password_at = origin;
  for (auto&& [k, v] : t) {
    const Origin at = At(origin.file, k, "web");
    const std::string_view key = k.str();
    if (key == "listen") {
      const std::string listen = Text(v, at);
      // The port follows the last colon. With no colon the port is already missing, and the
      // short-circuit keeps DottedQuad from being called with npos.
      const auto colon = listen.rfind(':');
      const auto port = colon == std::string::npos
                            ? std::nullopt
                            : ParseInteger(std::string_view(listen).substr(colon + 1), 1, 65535);
      if (!port || !DottedQuad(listen.substr(0, colon)))
        Fail(at,
             "expected an IPv4 address and port, such as \"127.0.0.1:8080\" or "
             "\"0.0.0.0:8080\"");
      w.host = listen.substr(0, colon);
      w.port = static_cast<int>(*port);
      listen_at = at;
    } else if (key == "user") {
      w.user = Text(v, at);
      if (w.user.empty() || w.user.find(':') != std::string::npos)
        Fail(at, "expected a user name without \":\"");
    } else if (key == "password_env") {
      w.password_env = Text(v, at);
      password_at = at;
      w.password = FromEnvironment(w.password_env, at);
      if (w.password.empty())
        Fail(at, "the environment variable \"" + w.password_env + "\" is empty");
    } else if (key == "open") {
      const auto* b = v.as_boolean();
      if (b == nullptr) Fail(at, "expected true or false");
      w.open = b->get();
    } else {
      Fail(at, "unknown key (listen, user, password_env, open)");
    }
  }
  if (!w.password_env.empty() && w.user.empty()) Fail(password_at, "a password needs a user");
  // A user needs a password and a password needs a user, so a login is either complete or absent.
  if (!w.user.empty() && w.password_env.empty())
    Fail(origin,
         "user = \"" + w.user + "\" needs password_env, the variable that holds its password");
  // A page on an address other than loopback needs either a login or an explicit open = true. The
  // error points at the listen key when one was given.
  if (!Loopback(w.host) && w.user.empty() && !w.open) {
    Fail(listen_at,
         "the page would be open to the network without a password: give user and "
         "password_env, or open = true");
  }
  return w;
}

// Each price must be from 0 to 1000 and the currency 1 to 8 characters. A key not given keeps
// PriceSpec's own value.
PriceSpec ReadPrices(const toml::table& t, const Origin& origin) {
  PriceSpec p;
  for (auto&& [k, v] : t) {
    const Origin at = At(origin.file, k, "prices");
    const std::string_view key = k.str();
    if (key == "currency") {
      p.currency = Text(v, at);
      if (p.currency.empty() || p.currency.size() > 8)
        Fail(at, "expected a short text, such as \"EUR\"");
      continue;
    }
    // Maps the key to its field; "export" fills `exported`.
    double* price = key == "t1"       ? &p.t1
                    : key == "t2"     ? &p.t2
                    : key == "export" ? &p.exported
                    : key == "gas"    ? &p.gas
                                      : nullptr;
    if (price == nullptr) Fail(at, "unknown key (t1, t2, export, gas, currency)");
    const block::Wide n = Number(v, at);
    if (n < 0 || n > 1000) Fail(at, "expected a price from 0 to 1000");
    *price = static_cast<double>(n);
  }
  return p;
}

// Block keys whose value is the text of an input pin.
struct TextKey {
  const char* key;
  std::vector<std::string> pins;
};
// Built once on first use. The sensor key fills two pins, $GID and $SID, with the same text.
const std::vector<TextKey>& TextKeys() {
  static const std::vector<TextKey> keys = {
      {"table", {"$Tbl"}},
      {"sensor", {"$GID", "$SID"}},
      {"interval", {"$Int"}},
      {"location", {"$Loc"}},
  };
  return keys;
}

// Starts from a copy of the shared database texts, which the block's own database keys then
// replace pin by pin. enable_origin stays at the block's origin when enable is not given, for
// messages about the block's default.
BlockSpec ReadBlock(const std::string& name, const Origin& origin, const toml::table& t,
                    const std::vector<TextSpec>& shared_database) {
  const std::string& file = origin.file;
  const std::string prefix = origin.key;
  BlockSpec b;
  b.name = name;
  b.origin = origin;
  b.enable_origin = origin;
  b.texts = shared_database;
  bool has_plugin = false;
  std::optional<Origin> serial_mode_at;
  for (auto&& [k, v] : t) {
    const Origin at = At(file, k, prefix);
    const std::string_view key = k.str();
    if (key == "plugin") {
      b.plugin = Text(v, at);
      if (b.plugin.empty()) Fail(at, "expected the plug-in's name or path");
      has_plugin = true;
    } else if (key == "instance") {
      const auto* i = v.as_integer();
      if (i == nullptr || i->get() < 0 || i->get() > 2147483647)
        Fail(at, "expected a whole number from 0 to 2147483647");
      b.instance = static_cast<long>(i->get());
    } else if (key == "period") {
      // A period may be a text, an integer or a float. Each is turned into text for
      // ParseDurationMs, so a bare number means seconds: period = 60 gives 60000 ms and period =
      // 0.5 gives 500 ms.
      std::optional<long long> ms;
      if (const auto* s = v.as_string()) ms = ParseDurationMs(s->get());
      if (const auto* i = v.as_integer()) ms = ParseDurationMs(std::to_string(i->get()));
      if (const auto* f = v.as_floating_point()) {
        char buffer[64];
        // %.17g keeps every digit of the double. A very large or very small float prints with an
        // exponent, which ParseDurationMs refuses.
        std::snprintf(buffer, sizeof buffer, "%.17g", f->get());
        ms = ParseDurationMs(buffer);
      }
      if (!ms) Fail(at, "expected a duration such as \"60s\", \"500ms\" or \"5m\" (at most a day)");
      b.period_ms = *ms;
    } else if (key == "enable") {
      const auto* e = v.as_boolean();
      if (e == nullptr) Fail(at, "expected true or false");
      b.enable = e->get();
      b.enable_origin = at;
    } else if (key == "database") {
      ReadDatabase(Table(v, at), file, at.key, b.texts);
    } else if (key == "texts") {
      for (auto&& [pk, pv] : Table(v, at)) {
        const Origin pat = At(file, pk, at.key);
        // Only keys starting with "$" name a text input; "" and "Loc" fail at that key.
        if (pk.str().empty() || pk.str()[0] != '$')
          Fail(pat, "expected a text input's name, such as \"$Loc\"");
        b.texts.push_back(TextSpec{{std::string(pk.str())}, Scalar(pv, pat, "a text"), pat});
      }
    } else if (key == "settings") {
      for (auto&& [sk, sv] : Table(v, at)) {
        const Origin sat = At(file, sk, at.key);
        SettingSpec s{std::string(sk.str()), std::string(), sat};
        // true and false stay flags. Any other value goes through Scalar, so a float or a table
        // fails there.
        if (const auto* flag = sv.as_boolean()) {
          s.value = flag->get();
        } else {
          s.value = Scalar(sv, sat, "a whole number");
        }
        b.settings.push_back(std::move(s));
      }
    } else if (key == "user") {
      for (auto&& [uk, uv] : Table(v, at)) {
        const Origin uat = At(file, uk, at.key);
        // User elements are indexed 0 to 100 and input pins 0 to 255, each value read as by
        // Number.
        b.user.push_back({Index(uk, uat, 100, "a user element"), Number(uv, uat), uat});
      }
    } else if (key == "inputs") {
      for (auto&& [ik, iv] : Table(v, at)) {
        const Origin iat = At(file, ik, at.key);
        b.inputs.push_back({Index(ik, iat, 255, "an input pin"), Number(iv, iat), iat});
      }
    } else if (key == "serial") {
      b.serial = Text(v, at);
      if (b.serial.empty()) Fail(at, "expected the serial device, such as \"/dev/ttyUSB0\"");
      b.serial_origin = at;
    } else if (key == "serial_mode") {
      b.serial_mode = Text(v, at);
      // The mode text is only checked here and kept as written, for the bridge to parse again.
      if (!bridge::ParseModeChoice(b.serial_mode))
        Fail(at, "expected " + std::string(bridge::kModeChoiceHelp));
      serial_mode_at = at;
    } else {
      // Any other key must be one of the shorthand text keys, each of which fills its fixed pins.
      const auto& keys = TextKeys();
      const auto it =
          std::find_if(keys.begin(), keys.end(), [&](const TextKey& x) { return key == x.key; });
      if (it == keys.end()) {
        Fail(at,
             "unknown key (plugin, instance, period, enable, table, sensor, interval, location, "
             "database, texts, settings, user, inputs, serial, serial_mode)");
      }
      b.texts.push_back(TextSpec{it->pins, Scalar(v, at, "a text"), at});
    }
  }
  // Checked after the loop, since plugin and serial may come after the keys that depend on them.
  if (!has_plugin) Fail(origin, "no plugin = \"...\" in this block");
  if (serial_mode_at && b.serial.empty())
    Fail(*serial_mode_at, "serial_mode needs serial = \"...\", the device it is for");
  return b;
}

// Keeps the trailing separator, so Folder(path) + name joins directly. A bare file name gives "",
// which leaves a relative name relative to the current folder.
std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Replaces the diagram's extension with ".state.toml": "/etc/tamrix/home.toml" gives
// "/etc/tamrix/home.state.toml". A dot that appears only in a folder name is not taken for an
// extension.
std::string DefaultStatePath(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  // As a service (systemd's StateDirectory=) the diagram's folder is read-only:
  // the state file goes to the service's state folder instead.
  if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs != nullptr && *dirs != '\0') {
    // STATE_DIRECTORY may list several folders separated by colons; only the first is used. With
    // "/var/lib/tamrix:/var/lib/other", the file is "/var/lib/tamrix/home.state.toml".
    const std::string first = std::string(dirs).substr(0, std::string(dirs).find(':'));
    const std::string name = slash == std::string::npos ? stem : stem.substr(slash + 1);
    return first + "/" + name + ".state.toml";
  }
  return stem + ".state.toml";
}

// The 1-based line of `offset`, found by counting the newlines before it.
int LineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Moves `i` from the opening quote of a string to its closing quote (or to the
// line end of a broken one-line string, which the parser then reports).
void SkipString(std::string_view text, std::size_t& i, int& line) {
  // Handles all four TOML string forms: basic and literal, each on one line or triple-quoted. Only
  // basic strings know backslash escapes.
  const char quote = text[i];
  const bool basic = quote == '"';
  const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
  const bool multi = text.substr(i, 3) == triple;
  i += multi ? 3 : 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (!multi) return;
      ++line;
    } else if (basic && c == '\\') {
      // A backslash before a newline is a line continuation, so the line is still counted. The
      // escaped character is skipped in every case, so \" does not end the string.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      ++i;
    } else if (c == quote && (!multi || text.substr(i, 3) == triple)) {
      // Leaves i on the last of the three quotes, so the caller's ++i steps past the string.
      if (multi) i += 2;
      return;
    }
  }
}

// The TOML parser recurses once per level (each dot of a dotted key or table
// header, each [ and {), so a few kilobytes of "a.a.a..." overflow the stack
// before it can report anything. A plain scan that knows only strings,
// comments, keys and brackets counts the levels first.
void CheckNesting(std::string_view text, const std::string& path) {
  // Depth is the header's dots, plus the dots of each key that an open bracket belongs to, plus
  // the current key's dots, plus one per open bracket. Under [x.y], a = { b.c = [[1]] } reaches 5:
  // one header dot, one key dot and three brackets.
  int line = 1;
  int header_dots = 0;  // dots of the [table] header being read
  struct Open {
    char bracket;  // [ or {
    int dots;      // of the key whose value it is
  };
  std::vector<Open> open;
  int outer_sum = 0;
  int dots = 0;            // dots of the key being read, or of the key whose value is read
  bool in_key = true;      // reading a key rather than a value
  bool in_header = false;  // between the [ and ] of a table header
  bool line_start = true;  // nothing but blanks yet on this line
  const auto check = [&] {
    const int depth = header_dots + outer_sum + dots + static_cast<int>(open.size());
    if (depth > kMaxNesting) {
      Fail(Origin{path, line, ""}, "nested deeper than " + std::to_string(kMaxNesting) +
                                       " levels (dots in a key or table name, [ and {)");
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside brackets a newline keeps the key state, since an array may span lines; only at the
    // top level does a new line start a fresh key.
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        in_key = true;
        in_header = false;
        dots = 0;
        line_start = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first = line_start;
    line_start = false;
    // Skips to just before the newline, so the next pass still counts it as a line.
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      SkipString(text, i, line);
    } else if (in_header) {
      if (c == '.') {
        ++header_dots;
        check();
      } else if (c == ']') {
        in_header = false;
      }
    } else if (c == '[' && first && open.empty()) {
      in_header = true;
      header_dots = 0;
      if (i + 1 < text.size() && text[i + 1] == '[') ++i;
    } else if (c == '[' || c == '{') {
      // Remembers the dots of the key this bracket is the value of, so they count while inside and
      // come off again at the matching close.
      open.push_back(Open{c, dots});
      outer_sum += dots;
      dots = 0;
      in_key = c == '{';
      check();
    } else if (c == ']' || c == '}') {
      // A closer with nothing open changes no depth here; the parser reports it.
      if (!open.empty()) {
        outer_sum -= open.back().dots;
        open.pop_back();
      }
      dots = 0;
      in_key = false;
    } else if (c == '=') {
      in_key = false;
    } else if (c == ',') {
      // After a comma an inline table expects a key, an array a value.
      in_key = !open.empty() && open.back().bracket == '{';
      dots = 0;
    } else if (c == '.' && in_key) {
      ++dots;
      check();
    }
  }
}

toml::table ParseToml(const std::string& text, const std::string& path) {
  // Size first, then depth, then the parse, so neither a huge file nor deep nesting reaches
  // toml++. The error line is where the limit falls in the text.
  if (text.size() > kMaxFileBytes) {
    Fail(Origin{path, LineAt(text, kMaxFileBytes), ""},
         "the file goes on past 1 MiB, more than a diagram or state file ever needs");
  }
  CheckNesting(text, path);
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // Turns the parser's error into a DiagramError with the parser's own line.
    Fail(Origin{path, static_cast<int>(e.source().begin.line), ""}, std::string(e.description()));
  }
}

// The file, or its first kMaxFileBytes + 1 bytes: enough to say it is too long.
std::string ReadWhole(const std::string& path, bool& exists) {
  // exists is false only when the file cannot be opened. Reading stops one byte past the limit, so
  // ParseToml can tell a file is too long without loading all of it.
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::string text;
  if (!exists) return text;
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Diagram ParseDiagram(const std::string& text, const std::string& path) {
  const toml::table doc = ParseToml(text, path);
  Diagram d;
  d.path = path;
  // Lies beside the diagram unless a state key, read below, names another file.
  d.state_path = DefaultStatePath(path);
  std::vector<TextSpec> database;
  const toml::node* blocks = nullptr;
  Origin blocks_origin{path, 0, "blocks"};
  // The shared database first, so blocks can override it whatever the order.
  for (auto&& [k, v] : doc) {
    const Origin at = At(path, k, "");
    if (k.str() == "database") ReadDatabase(Table(v, at), path, "database", database);
  }
  for (auto&& [k, v] : doc) {
    const Origin at = At(path, k, "");
    const std::string_view key = k.str();
    if (key == "plugins") {
      d.plugin_dir = Text(v, at);
      // A relative plug-in folder is taken from the diagram's folder. A leading "/" or a drive
      // letter's colon, as in "C:", marks an absolute path.
      if (!d.plugin_dir.empty() && d.plugin_dir[0] != '/' &&
          !(d.plugin_dir.size() > 1 && d.plugin_dir[1] == ':')) {
        d.plugin_dir = Folder(path) + d.plugin_dir;
      }
    } else if (key == "state") {
      d.state_path = Text(v, at);
      if (d.state_path.empty()) Fail(at, "expected a file name");
      // A relative state file is likewise taken from the diagram's folder; only a leading "/"
      // marks it absolute.
      if (d.state_path[0] != '/') d.state_path = Folder(path) + d.state_path;
    } else if (key == "database") {
      continue;
    } else if (key == "blocks") {
      // Only remembered here; the blocks are read after the loop, together with the shared
      // database texts.
      blocks = &v;
      blocks_origin = at;
    } else if (key == "mqtt") {
      d.mqtt = ReadMqtt(Table(v, at), at);
    } else if (key == "web") {
      d.web = ReadWeb(Table(v, at), at);
    } else if (key == "prices") {
      d.prices = ReadPrices(Table(v, at), at);
    } else {
      Fail(at, "unknown key (plugins, state, database, mqtt, web, prices, blocks)");
    }
  }
  // A missing blocks key and an empty [blocks] table fail alike.
  if (blocks == nullptr) Fail(Origin{path, 0, ""}, "no blocks: add a [blocks.NAME] table");
  for (auto&& [k, v] : Table(*blocks, blocks_origin)) {
    const Origin at = At(path, k, "blocks");
    if (k.str().empty()) Fail(at, "a block needs a name");
    d.blocks.push_back(ReadBlock(std::string(k.str()), at, Table(v, at), database));
  }
  if (d.blocks.empty()) Fail(blocks_origin, "no blocks: add a [blocks.NAME] table");
  // toml++ visits a table's keys in key order rather than file order. Sorting by the line of each
  // block's name restores the order written, and stable_sort keeps equal lines as they came.
  std::stable_sort(d.blocks.begin(), d.blocks.end(), [](const BlockSpec& a, const BlockSpec& b) {
    return a.origin.line < b.origin.line;
  });
  return d;
}

// An exact, case-sensitive match; ParseDiagram's table keys make every name unique.
const BlockSpec* FindBlock(const Diagram& d, std::string_view name) {
  for (const BlockSpec& b : d.blocks) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

std::string BlockNames(const Diagram& d) {
  std::string names;
  // Comma-separated in diagram order, for messages that list the choices.
  for (const BlockSpec& b : d.blocks) names += (names.empty() ? "" : ", ") + b.name;
  return names;
}

Diagram LoadDiagram(const std::string& path) {
  bool exists = false;
  const std::string text = ReadWhole(path, exists);
  // An unreadable diagram is an error, whereas LoadState treats a missing state file as empty.
  if (!exists) throw DiagramError(path + ": cannot be read");
  return ParseDiagram(text, path);
}

// A missing state file gives an empty state; a present one is parsed under the same limits. Each
// top-level table is a block by name, which gets an entry even when it holds only published
// totals.
DiagramState LoadState(const std::string& path, PublishedTotals* totals) {
  bool exists = false;
  const std::string text = ReadWhole(path, exists);
  DiagramState state;
  if (!exists) return state;
  const toml::table doc = ParseToml(text, path);
  for (auto&& [bk, bv] : doc) {
    const Origin at = At(path, bk, "");
    BlockState& block = state[std::string(bk.str())];
    for (auto&& [k, v] : Table(bv, at)) {
      const Origin kat = At(path, k, at.key);
      if (k.str() == "published") {
        // { value = "4.426", day = "2026-06-21" } per published total.
        for (auto&& [pk, pv] : Table(v, kat)) {
          const Origin pat = At(path, pk, kat.key);
          PublishedTotal total;
          for (auto&& [fk, fv] : Table(pv, pat)) {
            const Origin fat = At(path, fk, pat.key);
            if (fk.str() == "value") {
              total.value = Text(fv, fat);
            } else if (fk.str() == "day") {
              total.day = Text(fv, fat);
            } else {
              Fail(fat, "unknown key (value, day)");
            }
          }
          // Without `totals` the published tables are still checked, then dropped.
          if (totals != nullptr) (*totals)[std::string(bk.str())][std::string(pk.str())] = total;
        }
        continue;
      }
      // Only user and published are known per block.
      if (k.str() != "user") Fail(kat, "unknown key (user, published)");
      for (auto&& [uk, uv] : Table(v, kat)) {
        const Origin uat = At(path, uk, kat.key);
        block[Index(uk, uat, 100, "a user element")] = Number(uv, uat);
      }
    }
  }
  return state;
}

namespace {
// TOML's basic string: quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
}  // namespace

bool SaveState(const std::string& path, const DiagramState& state, std::string& error,
               const PublishedTotals* totals) {
  std::ostringstream s;
  s << "# Written by tamrix-host after configure and at the end of every run: the user\n"
       "# values each block keeps (its settings and its own state), as the host keeps\n"
       "# them with a diagram. Settings named in the diagram file win at the next start.\n"
       "# [BLOCK.published]: the last total published over MQTT, which no later one goes below.\n";
  // A name is written as a bare TOML key only when every character is a letter, digit, _ or -;
  // anything else, including an empty name, is quoted.
  const auto key = [](const std::string& name) {
    const bool bare = !name.empty() && name.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789_-") == std::string::npos;
    return bare ? name : Quoted(name);
  };
  for (const auto& [name, values] : state) {
    s << "\n[" << key(name) << ".user]\n";
    for (const auto& [element, value] : values) {
      // A plain zero is left out, but a negative zero is written, since signbit tells the two
      // apart.
      if (value == 0 && !std::signbit(value)) continue;
      // As text: a user value need not fit TOML's numbers (80-bit, NaN, huge).
      s << element << " = " << Quoted(block::NumberText(value, '.').view()) << '\n';
    }
  }
  if (totals != nullptr) {
    for (const auto& [name, block] : *totals) {
      if (block.empty()) continue;
      // A block with no published totals gets no [BLOCK.published] table at all.
      s << "\n[" << key(name) << ".published]\n";
      for (const auto& [topic, total] : block) {
        s << key(topic) << " = { value = " << Quoted(total.value) << ", day = " << Quoted(total.day)
          << " }\n";
      }
    }
  }
  // The whole text is built first and handed over in one call; on failure the error names only the
  // path.
  if (!platform::ReplaceDurably(path, s.str())) {
    error = path + ": cannot be written";
    return false;
  }
  return true;
}

// Accepts an optional leading minus and 1 to 19 digits, nothing more: no "+", no blanks. Nineteen
// nines fit an unsigned long long, so the magnitude cannot wrap. It may then be at most LLONG_MAX,
// or one more when negative. That one value is LLONG_MIN, set directly because negating it as a
// long long would overflow.
std::optional<long long> ParseInteger(std::string_view text, long long lo, long long hi) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Any 19 digits fit the unsigned magnitude; the signed range is checked after.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  unsigned long long magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned long long>(c - '0');
  }
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  long long v = std::numeric_limits<long long>::min();
  if (magnitude <= kMax) {
    v = static_cast<long long>(magnitude);
    if (negative) v = -v;
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// At most 64 characters, read with strtold. The whole text must be consumed, the value must
// neither overflow nor be infinite, and a leading blank or "+" is refused even though strtold
// would accept it.
std::optional<block::Wide> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.front() == ' ' || text.front() == '+')
    return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long double v = std::strtold(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v))
    return std::nullopt;
  // strtold takes "inf", "nan" and hexadecimal too; a diagram means decimals.
  if (copy.find_first_of("xXnNiI") != std::string::npos) return std::nullopt;
  return static_cast<block::Wide>(v);
}

// A suffix of ms, s, m or h sets the scale, and with none the number means seconds. "ms" is tried
// before "s", so "500ms" is not read as "500m" plus "s". "1.5m" gives 90000 and "2h" gives
// 7200000.
std::optional<long long> ParseDurationMs(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    long double ms;
  };
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  long double scale = 1000;
  std::string_view number = text;
  for (const Unit& u : kUnits) {
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      number = text.substr(0, text.size() - u.suffix.size());
      scale = u.ms;
      break;
    }
  }
  // Exponents are refused, so "1e3s" is not a duration.
  if (number.empty() || number.find_first_of("eE") != std::string_view::npos) return std::nullopt;
  const auto v = ParseNumber(number);
  if (!v || *v < 0) return std::nullopt;
  // Rounds to the nearest millisecond: "0.0004s" gives 0 and "0.0006s" gives 1. More than a day
  // (86400000 ms) is refused.
  const long double ms = std::round(static_cast<long double>(*v) * scale);
  if (ms > 86400000.0L) return std::nullopt;
  return static_cast<long long>(ms);
}

}  // namespace tamrix::host
