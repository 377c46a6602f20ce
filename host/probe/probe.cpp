/*
 * Runs check --probe. For each block it adds findings under the block's name: a block the host
 * does not know gets one finding; a block with a serial device goes to ProbeSerial; any other
 * block runs its description's own probe on its user elements. Then, when SQL is ticked, it logs
 * into the database and checks the configuration and yearly tables. The broker finding comes last.
 * PrintFindings writes one "ok" or "fix" line per finding and reports whether all were ok.
 */
#include "host/probe/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/mysql/client.h"
#include "core/mysql/server_errors.h"
#include "core/mysql/table_name.h"
#include "core/platform/local_time.h"
#include "host/bridge/serial_probe.h"
#include "host/diagram/settings.h"
#include "host/probe/broker_probe.h"

namespace tamrix::host {

namespace {

// Adds findings tagged with one block's name to a shared list.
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

// The block's user elements as the plug-in holds them, for its probe.
std::vector<std::uint8_t> ElementBytes(const std::vector<block::Wide>& user) {
  // Encodes the values in the same byte layout the plug-in's user array uses, so the description's
  // probe sees them as a running block would.
  std::vector<std::uint8_t> bytes(user.size() * block::kExtendedSize);
  block::ValueArray elements(bytes.data());
  for (std::size_t i = 0; i < user.size(); ++i) elements.Set(i, user[i]);
  return bytes;
}

std::string CreateConfigTable(std::string_view table) {
  return "CREATE TABLE " + std::string(table) +
         " (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(32));";
}

void ProbeDatabase(const BlockSetup& b, Findings& f) {
  const std::string host = b.Text("$Ip"), port = b.Text("$Port"), user = b.Text("$Usr"),
                    password = b.Text("$Pwd"), database = b.Text("$Serv"), base = b.Text("$Tbl");
  // A password may be empty, so it is not part of this check.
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
  // The same timeout serves both connect and read, so a server that accepts but never answers
  // cannot hang the probe.
  p.connect_timeout_ms = b.description->log_connect_timeout_ms;
  p.read_timeout_ms = b.description->log_connect_timeout_ms;
  // Quits the connection on every return below.
  const mysql::QuitOnExit quit(conn);
  if (!conn.Connect(p)) {
    const std::string& e = conn.error();
    // Server errors are split by code into a wrong login, a missing database, or other. Timeouts
    // and other failures point at host and port.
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
  // The log writes to a yearly table: base "meter" gives "meter_" followed by the current year.
  const std::string table = base + "_" + std::to_string(platform::Now().year);
  if (!table_ok) {
    // A bad name is reported, but the configuration table is still checked below.
    f.Fix("the table name \"" + base + "\" is not letters, digits, _ and $ ([blocks] table)");
  }
  // Both names are identifiers (letters, digits, _ and $): safe between quotes.
  // Names are compared in any letter case here and picked as the log picks
  // them; the server's own comparison of table_name may tell case apart.
  std::string names = "LOWER('" + std::string(config) + "')";
  // The yearly table is queried only when its name passed the identifier check.
  if (table_ok) names += ", LOWER('" + table + "')";
  const std::string sql =
      "SELECT table_name, column_name, @@lower_case_table_names FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND LOWER(table_name) IN (" +
      names + ")";
  const mysql::QueryResult r = conn.Query(sql);
  if (!r.ok) {
    f.Fix(where + ": the tables cannot be listed: " + conn.error());
    return;
  }
  std::vector<std::string> listed;
  bool names_by_case = false;
  for (const auto& row : r.result.rows) {
    if (row.size() < 3 || !row[0] || !row[1]) continue;
    if (std::find(listed.begin(), listed.end(), *row[0]) == listed.end()) listed.push_back(*row[0]);
    // Each row carries @@lower_case_table_names, where "0" means the server keeps names
    // case-sensitive. The last row read sets the flag.
    names_by_case = row[2] && *row[2] == "0";
  }
  // FindTableName picks the name from those listed as the log would pick it, in any letter case.
  const std::optional<std::string> config_name = mysql::FindTableName(listed, config);
  const std::optional<std::string> table_name =
      table_ok ? mysql::FindTableName(listed, table) : std::nullopt;
  const bool config_there = config_name.has_value();
  const bool table_there = table_name.has_value();
  bool interval_there = false;
  for (const auto& row : r.result.rows) {
    // Only columns of the configuration table the log would use count, compared in lower case.
    if (row.size() < 3 || !row[0] || !row[1] || !config_name || *row[0] != *config_name) continue;
    std::string column = *row[1];
    std::transform(column.begin(), column.end(), column.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    interval_there = interval_there || column == "mpinterval";
  }
  // On a server that tells letter case apart, the log still takes a table in
  // another case as its own: say which one it writes to.
  const auto as_named = [&](const std::optional<std::string>& name, std::string_view wanted) {
    // The listed name is shown, with the wanted one in brackets, only when the server tells case
    // apart and the two differ. For example, "Meter_X (for meter_X)".
    if (!name || *name == wanted || !names_by_case) return std::string(wanted);
    return *name + (names_by_case ? " (for " + std::string(wanted) + ")" : std::string());
  };
  // The checks go in order: table missing, then column missing, then ok. Each fix gives the SQL to
  // run.
  if (!config_there) {
    f.Fix("the configuration table " + std::string(config) + " is missing in '" + database +
          "': run " + CreateConfigTable(config));
  } else if (!interval_there) {
    f.Fix("the configuration table " + std::string(config) +
          " has no column mpInterval: run ALTER TABLE " + std::string(config) +
          " ADD mpInterval varchar(32);");
  } else {
    f.Ok("the configuration table " + as_named(config_name, config) + " is there");
  }
  // A missing yearly table is not a fault, because the first reading creates it.
  if (table_ok) {
    f.Ok(table_there ? "the table " + as_named(table_name, table) + " is there"
                     : "the table " + table + " is not there yet: the first reading creates it");
  }
}

}  // namespace

// Findings keep block order, and a block with no description gets only its one finding. mqtt is
// null when the diagram has no [mqtt] table.
std::vector<ProbeFinding> ProbeBlocks(const std::vector<BlockSetup>& blocks, const MqttSpec* mqtt) {
  std::vector<ProbeFinding> out;
  for (const BlockSetup& b : blocks) {
    Findings f(out, b.name);
    if (b.description == nullptr) {
      f.Fix("the plug-in " + b.label + " is none the host knows: nothing to probe");
      continue;
    }
    if (!b.serial.empty()) {
      // A P1 cable read through tamrix-host's own bridge: the device itself.
      ProbeSerial(b, out);
    } else {
      std::vector<std::uint8_t> bytes = ElementBytes(b.user);
      const block::ValueArray user(bytes.data());
      for (block::ProbeFinding& found : b.description->probe(user)) {
        if (found.ok)
          f.Ok(std::move(found.text));
        else
          f.Fix(std::move(found.text));
      }
    }
    // The database is probed only when the SQLCheckBox setting is exactly 1.
    if (b.Setting("SQLCheckBox") == 1.0L) {
      ProbeDatabase(b, f);
    } else {
      f.Ok("SQL is not ticked: no database");
    }
  }
  if (mqtt != nullptr) ProbeBroker(*mqtt, out);
  return out;
}

// Flushes the stream so the lines appear before the caller exits. It returns true for an empty
// list.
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
