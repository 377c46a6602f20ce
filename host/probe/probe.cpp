#include "host/probe/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/mysql/client.h"
#include "core/mysql/server_errors.h"
#include "core/mysql/wire.h"
#include "core/platform/deadline.h"
#include "core/platform/local_time.h"
#include "core/platform/tcp_client.h"
#include "host/diagram/settings.h"
#include "host/probe/broker_probe.h"
#include "inverter/reply_kind.h"
#include "inverter/request.h"
#include "meter/description.h"
#include "meter/generation.h"

namespace tamrix::host {

namespace {

// The meter block's floor for its time-outs, and the most it reads of a telegram.
constexpr int kMeterMinTimeoutMs = 1000;
constexpr std::size_t kMaxTelegramBytes = 16384;
// Bytes after "!" a DSMR 4/5 telegram's CRC and line end take.
constexpr std::size_t kCrcTail = 6;
// The inverter block's floor for a reply time-out (below it every poll times out).
constexpr int kMinReplyTimeoutMs = 250;

class Findings {
 public:
  Findings(std::vector<ProbeFinding>& out, std::string block)
      : out_(out), block_(std::move(block)) {}
  void Ok(std::string text) { out_.push_back({block_, true, std::move(text)}); }
  void Fix(std::string text) { out_.push_back({block_, false, std::move(text)}); }

 private:
  std::vector<ProbeFinding>& out_;
  std::string block_;
};

std::string Whole(block::Wide v) {
  if (!std::isfinite(static_cast<double>(v))) return "0";
  return std::to_string(static_cast<long long>(std::llround(static_cast<double>(v))));
}

int Ms(block::Wide v, int floor) {
  const double d = static_cast<double>(v);
  if (!(d >= floor)) return floor;
  return d > 2147483647.0 ? 2147483647 : static_cast<int>(std::llround(d));
}

struct Address {
  std::string host, port;
  bool set = false;  ///< first number and port not 0
  std::string Text() const { return host + ":" + port; }
};

Address DeviceAddress(const BlockSetup& b) {
  Address a;
  const auto boxes = AddressBoxes(b.description->form());
  for (const ui::Control* c : boxes) {
    if (!a.host.empty()) a.host += ".";
    a.host += Whole(b.Setting(c->name));
  }
  a.port = Whole(b.Setting("Port"));
  a.set = !boxes.empty() && b.Setting(boxes.front()->name) != 0 && b.Setting("Port") != 0;
  return a;
}

// Connects to the device; says how it went. False when there is no connection.
bool ConnectDevice(platform::TcpClient& client, const Address& a, int timeout_ms, Findings& f) {
  if (!a.set) {
    f.Fix("no device address or port: set them (settings address, Port)");
    return false;
  }
  const platform::ConnectResult r = client.Connect(a.host, a.port, timeout_ms);
  switch (r.status) {
    case platform::ConnectStatus::kConnected:
      f.Ok("device " + a.Text() + " answers");
      return true;
    case platform::ConnectStatus::kTimedOut:
      f.Fix("device " + a.Text() + " does not answer within " + std::to_string(timeout_ms) +
            " ms: is it on, and is this its address (settings address, Port)?");
      return false;
    case platform::ConnectStatus::kFailed:
      break;
  }
  f.Fix("device " + a.Text() + " refuses the connection (" + r.failure +
        "): check its address and port (settings address, Port)");
  return false;
}

void ProbeLogger(const BlockSetup& b, Findings& f) {
  const Address a = DeviceAddress(b);
  const int connect_ms = Ms(b.Setting("ConnTimeOut"), 0);
  const int reply_ms = Ms(b.Setting("FreezeTimeOut"), 0);
  std::uint8_t request[inverter::kRequestBytes];
  for (std::size_t i = 0; i < inverter::kRequestBytes; ++i) {
    const block::Wide v = b.user[inverter::kRequestFirstElement + i];
    if (!(v >= 0 && v <= 255)) {
      f.Fix("no request frame in elements 35 to 50: set Inverter, the logger's serial number");
      return;
    }
    request[i] = static_cast<std::uint8_t>(std::llround(static_cast<double>(v)));
  }
  platform::TcpClient client(platform::Pumping::kNever);
  if (!ConnectDevice(client, a, connect_ms, f)) return;
  if (reply_ms < kMinReplyTimeoutMs) {
    f.Fix("FreezeTimeOut is " + std::to_string(reply_ms) + " ms: below " +
          std::to_string(kMinReplyTimeoutMs) + " ms every poll ends in a time-out");
    return;
  }
  const std::string serial = Whole(b.Setting("Inverter"));
  const std::string check_serial =
      "check the logger's serial number (setting Inverter = " + serial +
      ": the Wi-Fi kit's, 602..., not the inverter's)";
  if (!client.SendAll(request, sizeof request, reply_ms)) {
    f.Fix("the logger took no request: " + std::string(client.last_error()));
    return;
  }
  std::uint8_t reply[512];
  std::size_t got = 0;
  const auto deadline = platform::Deadline::In(reply_ms);
  inverter::ReplyLook look;
  bool closed = false;
  while (got < sizeof reply) {
    const platform::RecvResult r = client.Receive(reply + got, sizeof reply - got, deadline);
    if (r.status != platform::RecvStatus::kData) {
      closed = r.status != platform::RecvStatus::kTimeout;
      break;
    }
    got += r.bytes;
    look = inverter::LookAtReply({reply, got});
    if (look.kind != inverter::ReplyKind::kIncomplete) break;
  }
  switch (look.kind) {
    case inverter::ReplyKind::kDataFrame:
      f.Ok("the logger answers with a data frame");
      return;
    case inverter::ReplyKind::kTextFrame:
      f.Fix("the logger answers with a text frame (\"" + std::string(look.text) +
            "\"), not with readings: the inverter sleeps (no sun) or does not reach the logger");
      return;
    case inverter::ReplyKind::kNothing:
      f.Fix(std::string(closed ? "the logger closed the connection without a reply"
                               : "no reply from the logger within " + std::to_string(reply_ms) +
                                     " ms") +
            ": " + check_serial);
      return;
    case inverter::ReplyKind::kIncomplete:
      f.Fix("the logger's reply ended after " + std::to_string(got) +
            " bytes, before its frame did");
      return;
    case inverter::ReplyKind::kOther:
      break;
  }
  f.Fix("the logger's reply (" + std::to_string(got) + " bytes) is no frame the block can read");
}

// The first whole telegram in `text`: from a "/" that starts a line to the
// "!" after it and what follows it on its line; empty when there is none yet.
std::string_view WholeTelegram(std::string_view text) {
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos;
       slash = text.find('/', slash + 1)) {
    if (slash != 0 && text[slash - 1] != '\n') continue;
    const std::size_t bang = text.find('!', slash);
    if (bang == std::string_view::npos) return {};
    const std::size_t eol = text.find('\n', bang);
    if (eol == std::string_view::npos && text.size() - bang < kCrcTail) return {};
    return text.substr(slash, (eol == std::string_view::npos ? text.size() : eol + 1) - slash);
  }
  return {};
}

void ProbeBridge(const BlockSetup& b, Findings& f) {
  const Address a = DeviceAddress(b);
  const int connect_ms = Ms(b.Setting("ConnTimeOut"), kMeterMinTimeoutMs);
  const int read_ms =
      Ms(b.Setting("ReadTimeOut"), kMeterMinTimeoutMs) * meter::kReceiveStageReadTimeouts;
  platform::TcpClient client(platform::Pumping::kNever);
  if (!ConnectDevice(client, a, connect_ms, f)) return;
  // A bridge that streams may start in the middle of a telegram: read on to a whole one.
  std::string text;
  std::string_view telegram;
  const auto deadline = platform::Deadline::In(read_ms);
  std::uint8_t chunk[4096];
  while (telegram.empty() && text.size() < 2 * kMaxTelegramBytes) {
    const platform::RecvResult r = client.Receive(chunk, sizeof chunk, deadline);
    if (r.status != platform::RecvStatus::kData) break;
    text.append(reinterpret_cast<const char*>(chunk), r.bytes);
    telegram = WholeTelegram(text);
  }
  if (telegram.empty()) {
    f.Fix("no whole telegram from the bridge within " + std::to_string(read_ms) + " ms (" +
          std::to_string(text.size()) +
          " bytes came): is the bridge connected to the meter's P1 port?");
    return;
  }
  const meter::TelegramGeneration g = meter::GenerationOf(telegram);
  const bool ticked = b.Setting("DSMRCheckBox") == 1.0L;
  const std::string sends(meter::Dsmr45HintWhat(g).view());
  if (!g.NeedsDsmr45()) {
    f.Ok(sends + "; '" + std::string(meter::kDsmr45Box) + "' may stay off");
  } else if (!ticked) {
    f.Fix(sends + ": " + std::string(meter::kDsmr45HintWhy));
  } else if (telegram.find('\r') == std::string_view::npos) {
    // The meter's CRC covers CR LF line ends; a bridge that drops the CR breaks every check.
    f.Fix(sends +
          ", but the bridge ends its lines in LF alone: the CRC check fails every "
          "telegram; set the bridge to pass the bytes unchanged, or untick '" +
          std::string(meter::kDsmr45Box) + "'");
  } else {
    f.Ok(sends + "; '" + std::string(meter::kDsmr45Box) + "' is ticked");
  }
}

std::string CreateConfigTable(std::string_view table) {
  return "CREATE TABLE " + std::string(table) +
         " (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));";
}

void ProbeDatabase(const BlockSetup& b, Findings& f) {
  const std::string host = b.Text("$Ip"), port = b.Text("$Port"), user = b.Text("$Usr"),
                    password = b.Text("$Pwd"), database = b.Text("$Serv"), base = b.Text("$Tbl");
  if (host.empty() || port.empty() || user.empty() || database.empty()) {
    f.Fix("SQL is ticked but the database's host, port, user or name is empty ([database])");
    return;
  }
  const std::string where = "database " + host + ":" + port;
  mysql::Connection conn;
  mysql::ConnectParams p;
  p.host = host;
  p.port = port;
  p.user = user;
  p.password = password;
  p.database = database;
  p.connect_timeout_ms = b.description->log_connect_timeout_ms;
  p.read_timeout_ms = b.description->log_connect_timeout_ms;
  const mysql::QuitOnExit quit(conn);
  if (!conn.Connect(p)) {
    const std::string& e = conn.error();
    if (conn.failure() == mysql::Failure::kServer &&
        conn.server_error_code() == mysql::er::kAccessDenied) {
      f.Fix(where + " refuses the login of user '" + user +
            "': check [database] user and password (" + e + ")");
    } else if (conn.failure() == mysql::Failure::kServer &&
               conn.server_error_code() == mysql::er::kBadDb) {
      f.Fix(where + " has no database '" + database + "': create it (CREATE DATABASE `" + database +
            "`;) or correct [database] name");
    } else if (conn.failure() == mysql::Failure::kServer) {
      f.Fix(where + ": " + e);
    } else if (conn.failure() == mysql::Failure::kTimeout) {
      f.Fix(where + " does not answer within " + std::to_string(p.connect_timeout_ms) +
            " ms: is the server on, and are [database] host and port right? (" + e + ")");
    } else {
      f.Fix(where + ": " + e + ": are [database] host and port right?");
    }
    return;
  }
  f.Ok(where + ": logged in as '" + user + "' to '" + database + "'");
  const std::string_view config = b.description->config_table;
  const bool table_ok = mysql::IsPlainIdentifier(base);
  const std::string table = base + "_" + std::to_string(platform::Now().year);
  if (!table_ok) {
    f.Fix("the table name \"" + base + "\" is not letters, digits, _ and $ ([blocks] table)");
  }
  // Both names are identifiers (letters, digits, _ and $): safe between quotes.
  const std::string sql =
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
      "DATABASE() AND table_name IN ('" +
      std::string(config) + "'" + (table_ok ? ", '" + table + "'" : std::string()) + ")";
  const mysql::QueryResult r = conn.Query(sql);
  if (!r.ok) {
    f.Fix(where + ": the tables cannot be listed: " + conn.error());
    return;
  }
  bool config_there = false, interval_there = false, table_there = false;
  for (const auto& row : r.result.rows) {
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    if (*row[0] == config) {
      config_there = true;
      std::string column = *row[1];
      std::transform(column.begin(), column.end(), column.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      interval_there = interval_there || column == "mpinterval";
    }
    if (table_ok && *row[0] == table) table_there = true;
  }
  if (!config_there) {
    f.Fix("the configuration table " + std::string(config) + " is missing in '" + database +
          "': run " + CreateConfigTable(config));
  } else if (!interval_there) {
    f.Fix("the configuration table " + std::string(config) +
          " has no column mpInterval: run ALTER TABLE " + std::string(config) +
          " ADD mpInterval varchar(32);");
  } else {
    f.Ok("the configuration table " + std::string(config) + " is there");
  }
  if (table_ok) {
    f.Ok(table_there ? "the table " + table + " is there"
                     : "the table " + table + " is not there yet: the first reading creates it");
  }
}

}  // namespace

std::vector<ProbeFinding> ProbeBlocks(const std::vector<BlockSetup>& blocks, const MqttSpec* mqtt) {
  std::vector<ProbeFinding> out;
  for (const BlockSetup& b : blocks) {
    Findings f(out, b.name);
    if (b.description == nullptr) {
      f.Fix("the plug-in " + b.label + " is none the host knows: nothing to probe");
      continue;
    }
    switch (b.description->device) {
      case Device::kInverterLogger:
        ProbeLogger(b, f);
        break;
      case Device::kP1Bridge:
        ProbeBridge(b, f);
        break;
    }
    if (b.Setting("SQLCheckBox") == 1.0L) {
      ProbeDatabase(b, f);
    } else {
      f.Ok("SQL is not ticked: no database");
    }
  }
  if (mqtt != nullptr) ProbeBroker(*mqtt, out);
  return out;
}

bool PrintFindings(const std::vector<ProbeFinding>& findings, std::FILE* out) {
  bool all_ok = true;
  for (const ProbeFinding& f : findings) {
    std::fprintf(out, "%s %s: %s\n", f.ok ? "ok  " : "fix ", f.block.c_str(), f.text.c_str());
    all_ok = all_ok && f.ok;
  }
  std::fflush(out);
  return all_ok;
}

}  // namespace tamrix::host
