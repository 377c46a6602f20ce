// The spool against the real MariaDB of the "mariadb" fixture: every reading
// carries its own number (in the column Tmp), and each case checks that every
// number is in the table exactly once, whatever went wrong on the way.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/log/spool.h"
#include "core/mysql/client.h"
#include "core/platform/tcp_client.h"
#include "core/platform/tcp_listener.h"
#include "inverter/layout.h"
#include "meter/layout.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/mariadb_env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tamrix::log {
namespace {
using block::LogOutcome;
using test::MariaDbEnv;
using test::SqlSession;
using Rows = std::vector<std::vector<std::optional<std::string>>>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlugin = "Zolder";
constexpr int kTimeoutMs = 2000;

// The reading's number also gives its time: 14:00:00 plus that many seconds,
// so that rows kept and rows written keep their own, distinct times.
std::atomic<int> g_reading{0};
std::atomic<int> g_year{2026};
platform::LocalDateTime ReadingTime() noexcept {
  const int n = g_reading.load();
  return {g_year.load(), 3, 7, 14 + n / 3600 % 10, n / 60 % 60, n % 60};
}

std::string Stamp(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-03-07 %02d:%02d:%02d", g_year.load(), 14 + n / 3600 % 10,
                n / 60 % 60, n % 60);
  return text;
}

/// A row as the log keeps it: reading `n` in Tmp, the rest from `tail`
/// (EToday ... ETIM); sensor id 7 unless given.
std::string SpoolRow(int n, std::string_view tail = "1\t1\t1\t1\t1\t1\t1",
                     std::string_view id = "7") {
  return Stamp(n) + "\t" + std::string(id) + "\t" + std::to_string(n) + "\t" + std::string(tail);
}

LogSettings SettingsFor(const MariaDbEnv& env, const std::string& db, std::string_view table) {
  LogSettings s;
  s.SqlServer.Assign(env.host);
  s.SqlPort.Assign(env.port);
  s.SqlUser.Assign(env.user);
  s.SqlPassword.Assign(env.password);
  s.SqlDatabase.Assign(db);
  s.TableName.Assign(table);
  s.SensorId.Assign("7");
  s.Interval.Assign("60");
  return s;
}

/// Logs reading `n` (Tmp = n) with `s`.
LogOutcome LogReading(int n, const LogSettings& s, LogReport* report = nullptr,
                      std::string_view tmp_override = {}, int timeout_ms = kTimeoutMs) {
  g_reading = n;
  const std::string tmp = tmp_override.empty() ? std::to_string(n) : std::string(tmp_override);
  const std::array<std::string_view, 8> values = {tmp,    "3.25",  "312.4",   "5.1",
                                                  "1580", "231.7", "12345.6", "8760"};
  return LogMeasurement(s, {inverter::kLogLayout, timeout_ms, kPlugin}, values, '.', report);
}

// ---------------------------------------------------------------------------
// A proxy on 127.0.0.1 between the log and the real server. It passes
// everything on, except that for the chosen INSERT it forwards the statement,
// reads the server's answer, withholds it and closes the log's side: the
// server has the rows, the log never hears so.
class LostOkProxy {
 public:
  /// `chosen`: the SQL of the statement whose answer is withheld, on the
  /// connection after the first `pass_first`, which pass unchanged.
  /// `port`: where it listens (0: any free port). A row kept for one proxy's
  /// address is replayed through the next proxy on the same port.
  LostOkProxy(const MariaDbEnv& env, std::function<bool(std::string_view)> chosen,
              int pass_first = 0, std::uint16_t port = 0)
      : env_(env), chosen_(std::move(chosen)), pass_first_(pass_first) {
    const platform::server::Listening l = platform::server::Listen(port);
    listen_ = l.socket;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~LostOkProxy() {
    thread_.join();
    if (listen_ != platform::server::kNoSocket) platform::server::Close(listen_);
  }
  std::string port_text() const { return std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  bool withheld() const { return withheld_; }
  /// The chosen statement came before the server had answered the login.
  bool chosen_with_login() const { return chosen_with_login_; }

 private:
  void Serve() {
    const auto deadline = platform::Deadline::In(20000);
    for (int connection = 0; connection <= pass_first_; ++connection) {
      const platform::server::Handle client = platform::server::Accept(listen_, deadline);
      if (client == platform::server::kNoSocket) return;
      platform::TcpClient server(platform::Pumping::kNever);
      login_answered_ = false;
      server_bytes_.clear();
      choosing_ = connection == pass_first_;
      if (server.Connect(env_.host, env_.port, 5000).connected()) Relay(client, server, deadline);
      server.Close();
      platform::server::Close(client);
    }
  }

  /// One whole packet taken off the front of `bytes`: its sequence id and payload.
  struct Packet {
    std::uint8_t sequence;
    std::vector<std::uint8_t> payload;
  };
  static std::optional<Packet> TakePacket(std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t length =
        std::size_t{bytes[0]} | (std::size_t{bytes[1]} << 8) | (std::size_t{bytes[2]} << 16);
    if (bytes.size() < 4 + length) return std::nullopt;
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(4 + length);
    Packet p{bytes[3], std::vector<std::uint8_t>(bytes.begin() + 4, end)};
    bytes.erase(bytes.begin(), end);
    return p;
  }

  // Follows the server's packets until it has answered the login: the first
  // OK after the greeting.
  void NoteLoginAnswer(const std::uint8_t* data, std::size_t size) {
    if (login_answered_) return;
    server_bytes_.insert(server_bytes_.end(), data, data + size);
    while (!login_answered_) {
      const std::optional<Packet> p = TakePacket(server_bytes_);
      if (!p) break;
      login_answered_ = !p->payload.empty() && p->payload[0] == 0x00;
    }
  }

  void Relay(platform::server::Handle client, platform::TcpClient& server,
             platform::Deadline deadline) {
    std::vector<std::uint8_t> from_client;  // bytes not yet parsed into packets
    std::uint8_t buffer[16384];
    bool swallowing = false;
    std::vector<std::uint8_t> answer;
    while (!deadline.expired()) {
      bool moved = false;
      const platform::IoResult n = platform::server::RecvSome(client, buffer, sizeof buffer);
      if (n.status == platform::IoStatus::kClosed || n.status == platform::IoStatus::kError) {
        return;  // the log closed
      }
      if (n.status == platform::IoStatus::kMoved) {
        moved = true;
        const std::size_t size = n.bytes;
        if (!server.SendAll(buffer, size, 5000)) return;
        from_client.insert(from_client.end(), buffer, buffer + size);
        // Whole packets: a COM_QUERY starts a command (sequence id 0).
        while (const std::optional<Packet> p = TakePacket(from_client)) {
          if (p->sequence != 0 || p->payload.empty() || p->payload[0] != 0x03) continue;
          const std::string sql(p->payload.begin() + 1, p->payload.end());
          if (choosing_ && !withheld_ && chosen_(sql)) {
            swallowing = true;
            chosen_with_login_ = !login_answered_;
          }
        }
      }
      const platform::RecvResult r = server.Receive(buffer, sizeof buffer, 0);
      if (r.status == platform::RecvStatus::kClosed || r.status == platform::RecvStatus::kError)
        return;
      if (r.status == platform::RecvStatus::kData) {
        moved = true;
        if (!swallowing) {
          NoteLoginAnswer(buffer, r.bytes);
          std::size_t done = 0;
          while (done < r.bytes) {
            const platform::IoResult sent =
                platform::server::SendSome(client, buffer + done, r.bytes - done);
            if (sent.status == platform::IoStatus::kError) return;
            done += sent.bytes;
            if (sent.status == platform::IoStatus::kWouldBlock) {
              platform::server::WaitWritable(client, platform::Deadline::In(1000));
            }
          }
        } else {
          answer.insert(answer.end(), buffer, buffer + r.bytes);
          // The answer ends with an OK that says no more results follow (a
          // chain of statements answers each in turn), or with an error.
          while (const std::optional<Packet> p = TakePacket(answer)) {
            const std::vector<std::uint8_t>& packet = p->payload;
            if (!packet.empty() && packet[0] == 0xFF) return;  // refused: nothing to withhold
            if (!login_answered_ && !packet.empty() && packet[0] == 0x00) {
              login_answered_ = true;  // the login's OK, ahead of the statements' answers
            } else if (const auto status = FinalOkStatus(packet); status && !(*status & 0x0008)) {
              // The server's whole answer is here: it took the statement.
              withheld_ = true;
              return;  // and the log's side is closed without it
            }
          }
        }
      }
      if (!moved) platform::server::WaitReadable(client, platform::Deadline::In(2));
    }
  }

  // The status flags of an OK packet (or of the OK that ends a result's
  // rows); nullopt for any other packet.
  static std::optional<std::uint16_t> FinalOkStatus(std::span<const std::uint8_t> p) {
    if (p.empty() ||
        !((p[0] == 0x00 && p.size() >= 7) || (p[0] == 0xFE && p.size() < 9 && p.size() >= 7)))
      return std::nullopt;
    std::size_t at = 1;
    for (int field = 0; field < 2; ++field) {  // affected rows, last insert id
      const std::uint8_t b = p[at];
      at += b < 0xFB ? 1 : b == 0xFC ? 3 : b == 0xFD ? 4 : 9;
    }
    if (at + 2 > p.size()) return std::nullopt;
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
  }

  MariaDbEnv env_;
  std::function<bool(std::string_view)> chosen_;
  platform::server::Handle listen_ = platform::server::kNoSocket;
  std::uint16_t port_ = 0;
  int pass_first_ = 0;
  bool choosing_ = false;
  bool login_answered_ = false;
  std::vector<std::uint8_t> server_bytes_;
  std::atomic<bool> withheld_{false};
  std::atomic<bool> chosen_with_login_{false};
  std::thread thread_;
};

// The query inserts into `table`, alone or at the end of a chain.
bool IsInsertInto(std::string_view sql, std::string_view table) {
  const std::string head = "INSERT INTO `" + std::string(table) + "`";
  return sql.substr(0, head.size()) == head || sql.find(";" + head) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
class SpoolTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = test::LoadMariaDbEnv();
    ASSERT_TRUE(e) << test::kMariaDbMissing;
    env = *e;
    SetNowForTesting(&ReadingTime);
    g_year = 2026;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db = std::string("spool_") + info->name();
    SqlSession admin(env);
    ASSERT_TRUE(admin.ok()) << admin.error();
    ASSERT_TRUE(admin.Exec("DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE(admin.Exec("CREATE DATABASE " + db));
    ASSERT_TRUE(admin.Exec(
        "CREATE TABLE " + db +
        ".tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval varchar(255))"));
    spool_dir = StateRoot() + "/" + db;
    std::filesystem::remove_all(spool_dir);
    SetSpoolDirectoryForTesting(&spool_dir);
  }
  void TearDown() override {
    SetSpoolDirectoryForTesting(nullptr);
    SetNowForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(spool_dir, ec);
  }
  static std::string StateRoot() {
    const char* state = std::getenv("TAMRIX_STATE_DIR");
    return state != nullptr ? std::string(state) : std::filesystem::temp_directory_path().string();
  }

  LogSettings Settings(std::string_view table = "PV_2026") const {
    return SettingsFor(env, db, table);
  }
  /// The same server, port and database, away for the log: it refuses the
  /// login for a while. The rows kept meanwhile wait for this destination.
  LogSettings Away(std::string_view table = "PV_2026") const {
    LogSettings s = Settings(table);
    s.SqlPassword.Assign("not-the-password");
    return s;
  }
  /// Settings for the server behind a proxy on 127.0.0.1:`port`.
  LogSettings Via(std::uint16_t port) const {
    LogSettings s = Settings();
    s.SqlServer.Assign("127.0.0.1");
    s.SqlPort.Assign(std::to_string(port));
    return s;
  }
  Spool SpoolVia(std::uint16_t port) const {
    return Spool(spool_dir, kPlugin, "PV_2026", DestinationKey("127.0.0.1", port, db));
  }
  /// The spool of `table` for the server as Settings() names it.
  Spool SpoolOf(std::string_view table = "PV_2026") const {
    std::uint16_t port = 0;
    platform::ParsePort(env.port, port);
    return Spool(spool_dir, kPlugin, table, DestinationKey(env.host, port, db));
  }

  /// How often each reading is in `table`, among the rows `where` picks.
  std::map<int, int> Readings(const std::string& table = "PV_2026", const std::string& where = "") {
    SqlSession session(env, db);
    EXPECT_TRUE(session.ok()) << session.error();
    std::map<int, int> counts;
    const std::string filter = where.empty() ? "" : " WHERE " + where;
    for (const auto& r :
         session.Rows("SELECT Tmp, COUNT(*) FROM `" + table + "`" + filter + " GROUP BY Tmp")) {
      counts[static_cast<int>(std::stod(r[0].value_or("-1")))] = std::stoi(r[1].value_or("0"));
    }
    return counts;
  }
  static std::map<int, int> Once(std::initializer_list<int> readings) {
    std::map<int, int> m;
    for (const int n : readings) m[n] = 1;
    return m;
  }
  std::string Value(const std::string& sql) {
    SqlSession session(env, db);
    return session.Value(sql);
  }
  bool Exec(const std::string& sql) {
    SqlSession session(env, db);
    const bool ok = session.Exec(sql);
    EXPECT_TRUE(ok) << sql << ": " << session.error();
    return ok;
  }
  static std::string FileText(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  }

  MariaDbEnv env;
  std::string db;
  std::string spool_dir;
};

// A row the server refuses for what it holds (a value beyond decimal(9,2)
// kept while the server was away, a damaged line of the wrong width) goes to
// the rejects file; the rows around it and the new reading go in.
TEST_F(SpoolTableTest, RefusedRowsAreSetAsideAndTheRestGoesIn) {
  ASSERT_EQ(LogReading(1, Away()), LogOutcome::kNotOnline);
  ASSERT_EQ(LogReading(2, Away(), nullptr, "123456789.000"),
            LogOutcome::kNotOnline);  // fits no decimal(9,2)
  ASSERT_EQ(LogReading(3, Away()), LogOutcome::kNotOnline);
  {
    Spool spool = SpoolOf();
    ASSERT_TRUE(spool.Append(Stamp(4) + "\t7\t4\t1\t1"));  // too few fields
    ASSERT_TRUE(spool.Append(SpoolRow(5)));
  }
  LogReport report;
  ASSERT_EQ(LogReading(6, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 3, 5, 6}));
  const std::string rejects = SpoolOf().rejects_path();
  EXPECT_NE(report.Line().find("2 rows set aside in " + rejects), std::string::npos)
      << report.Line();
  const std::string text = FileText(rejects);
  EXPECT_NE(text.find(Stamp(2) + "\t7\t123456789.000\t"), std::string::npos) << text;
  EXPECT_NE(text.find("1264"), std::string::npos) << text;  // the server's reason
  EXPECT_NE(text.find(Stamp(4) + "\t7\t4\t1\t1\t"), std::string::npos) << text;
  EXPECT_TRUE(SpoolOf().empty());

  // Later calls are not held up by them, nor set them aside again.
  ASSERT_EQ(LogReading(7, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(report.Line(), "");
  EXPECT_EQ(Readings(), Once({1, 3, 5, 6, 7}));

  // The new reading refused for its own value is not kept, but set aside too.
  EXPECT_EQ(LogReading(8, Settings(), &report, "-123456789"), LogOutcome::kNotOnline);
  EXPECT_NE(report.Line().find("ERROR 1264"), std::string::npos) << report.Line();
  EXPECT_NE(FileText(rejects).find(Stamp(8) + "\t7\t-123456789\t"), std::string::npos);
  EXPECT_TRUE(SpoolOf().empty());
}

// The server takes an INSERT and its answer is lost: the rows must not go in
// twice, neither the reading's own row nor a replayed batch.
TEST_F(SpoolTableTest, AnAnswerLostAfterTheServerTookTheRowsStoresNothingTwice) {
  // Every call goes through a proxy on one port: the kept rows' destination.
  std::uint16_t port = 0;
  auto through = [&](int n, LogReport* report) {
    LostOkProxy plain(
        env, [](std::string_view) { return false; }, 0, port);
    return LogReading(n, Via(port), report);
  };
  // The reading's own INSERT.
  {
    ASSERT_EQ(LogReading(1, Settings()), LogOutcome::kWritten);  // the table exists from here on
    LostOkProxy proxy(env, [](std::string_view sql) { return IsInsertInto(sql, "PV_2026"); });
    port = proxy.port();
    LogReport report;
    EXPECT_EQ(LogReading(2, Via(port), &report), LogOutcome::kNotOnline);
    EXPECT_TRUE(report.kept && report.uncertain) << report.Line();
    EXPECT_TRUE(proxy.withheld());
  }
  EXPECT_EQ(Readings(), Once({1, 2}));  // the server did take it
  LogReport report;
  ASSERT_EQ(through(3, &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3}));
  EXPECT_TRUE(SpoolVia(port).empty());

  // The reading's INSERT sent with the login (the call before taught the log
  // that this server lets the user straight in), the login's answer passed,
  // the statements' answers lost.
  {
    LostOkProxy proxy(
        env, [](std::string_view sql) { return IsInsertInto(sql, "PV_2026"); }, 1, port);
    const LogSettings s = Via(port);
    ASSERT_EQ(LogReading(4, s, &report), LogOutcome::kWritten) << report.Line();
    EXPECT_EQ(LogReading(5, s, &report), LogOutcome::kNotOnline);
    EXPECT_TRUE(report.kept && report.uncertain) << report.Line();
    EXPECT_TRUE(proxy.withheld());
    EXPECT_TRUE(proxy.chosen_with_login());
  }
  ASSERT_EQ(through(6, &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(SpoolVia(port).empty());

  // A replayed batch, with values the server rounds (half away from zero,
  // negatives, a NULL sensor id), so the look-up must compare as it stores.
  const std::vector<std::string> tails = {"1.005\t-1.005\t2.675\t-0.001\t0.004\t99.995\t1",
                                          "-2.345\t0.125\t1.5\t-0.005\t0\t7\t3.14159",
                                          "1\t1\t1\t1\t1\t1\t1"};
  {
    Spool spool = SpoolVia(port);
    for (int n = 10; n < 260; ++n) {
      ASSERT_TRUE(spool.Append(
          SpoolRow(n, tails[static_cast<std::size_t>(n) % tails.size()], n % 4 == 0 ? "" : "7")));
    }
  }
  {
    LostOkProxy proxy(
        env, [](std::string_view sql) { return IsInsertInto(sql, "PV_2026"); }, 0, port);
    EXPECT_EQ(LogReading(300, Via(port), &report), LogOutcome::kNotOnline) << report.Line();
    EXPECT_TRUE(proxy.withheld());
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026 WHERE Tmp BETWEEN 10 AND 259"),
            "200");  // the first batch
  ASSERT_EQ(through(301, &report), LogOutcome::kWritten) << report.Line();
  std::map<int, int> expected = Once({1, 2, 3, 4, 5, 6, 300, 301});
  for (int n = 10; n < 260; ++n) expected[n] = 1;
  EXPECT_EQ(Readings(), expected);
  EXPECT_EQ(report.replayed, 51u) << report.Line();  // 50 of the spool and the kept reading
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PV_2026 WHERE SensorID IS NULL"), "62");
  EXPECT_EQ(
      Value("SELECT CONCAT(EToday, ' ', VPV, ' ', IPV, ' ', PAC, ' ', VAC, ' ', ETOT) FROM PV_2026 "
            "WHERE Tmp = 12"),
      "1.01 -1.01 2.68 0.00 0.00 100.00");
}

// A lost answer on a table of a year and more of one-second readings: the
// look-up for the row of unknown fate reads only the rows numbered since it
// went out, so the next call still ends within its bound, also with Loods'
// short time-out, and every reading is there once.
TEST_F(SpoolTableTest, ALostAnswerOnAHugeTableIsResolvedWithinTheCall) {
  constexpr long long kRows = 20'000'000;
  ASSERT_TRUE(Exec(CreateTableStatement(inverter::kLogLayout, "PV_2026")));
  // In parts, each well within a statement's time-out.
  constexpr long long kPart = 1'000'000;
  for (long long first = 0; first < kRows; first += kPart) {
    ASSERT_TRUE(
        Exec("INSERT INTO PV_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, "
             "ETOT, ETIM) SELECT TIMESTAMP'2025-01-01 00:00:00' + INTERVAL (seq + " +
             std::to_string(first) + ") SECOND, 7, -1, 0, 0, 0, 0, 0, 0, 0 FROM seq_1_to_" +
             std::to_string(kPart)));
  }
  std::uint16_t port = 0;
  for (const int timeout_ms : {kTimeoutMs, 3000}) {
    SCOPED_TRACE(timeout_ms);
    const int n = timeout_ms;  // a reading of its own for each round
    LogReport report;
    {
      LostOkProxy proxy(
          env, [](std::string_view sql) { return IsInsertInto(sql, "PV_2026"); }, 0, port);
      port = proxy.port();
      EXPECT_EQ(LogReading(n, Via(port), &report, {}, timeout_ms), LogOutcome::kNotOnline);
      EXPECT_TRUE(report.kept && report.uncertain) << report.Line();
      ASSERT_TRUE(proxy.withheld());
    }
    {
      LostOkProxy plain(
          env, [](std::string_view) { return false; }, 0, port);
      ASSERT_EQ(LogReading(n + 1, Via(port), &report, {}, timeout_ms), LogOutcome::kWritten)
          << report.Line();
    }
    EXPECT_TRUE(SpoolVia(port).empty());
  }
  EXPECT_EQ(Readings("PV_2026", "Tmp >= 0"), Once({kTimeoutMs, kTimeoutMs + 1, 3000, 3001}));
}

// Rows of unknown fate compared as a multiset: two equal readings of the same
// second are two rows, written or skipped each on its own.
TEST_F(SpoolTableTest, EqualRowsOfUnknownFateCountEachOnItsOwn) {
  ASSERT_EQ(LogReading(1, Settings()), LogOutcome::kWritten);
  for (const int on_server : {0, 1, 2, 3}) {
    SCOPED_TRACE(on_server);
    ASSERT_TRUE(Exec("DELETE FROM PV_2026 WHERE Tmp > 1"));
    const std::string twin = SpoolRow(50, "1.005\t1\t1\t1\t1\t1\t1");
    for (int i = 0; i < on_server; ++i) {
      ASSERT_TRUE(Exec(
          "INSERT INTO PV_2026 (DatumTijd, SensorID, Tmp, EToday, VPV, IPV, PAC, VAC, ETOT, ETIM) "
          "VALUES ('" +
          Stamp(50) + "', 7, 50, 1.005, 1, 1, 1, 1, 1, 1)"));
    }
    {
      Spool spool = SpoolOf();
      ASSERT_TRUE(spool.AppendUncertain(twin));
      ASSERT_TRUE(spool.AppendUncertain(twin));
      ASSERT_TRUE(spool.AppendUncertain(SpoolRow(51)));
    }
    LogReport report;
    ASSERT_EQ(LogReading(52, Settings(), &report), LogOutcome::kWritten) << report.Line();
    // Our two rows, and a third one only where the server held three.
    const std::map<int, int> expected = {{1, 1}, {50, std::max(2, on_server)}, {51, 1}, {52, 1}};
    EXPECT_EQ(Readings(), expected);
    EXPECT_TRUE(SpoolOf().empty());
  }
}

// The meter's layout too: its rows of unknown fate are looked for in its own
// columns, those the server has are skipped, the others written.
TEST_F(SpoolTableTest, MeterRowsOfUnknownFateAreLookedForInTheMeterTable) {
  ASSERT_TRUE(
      Exec("CREATE TABLE tamrix_config_P1 (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
           "varchar(255))"));
  ASSERT_TRUE(Exec(CreateTableStatement(meter::kLogLayout, "P1_2026")));
  auto meter_row = [](int n) {
    std::string row = Stamp(n) + "\t3\t" + std::to_string(n);
    for (int i = 1; i < 20; ++i) row += i == 5 ? "\t-0.125" : "\t1.005";
    return row;
  };
  ASSERT_TRUE(Exec("INSERT INTO P1_2026 SELECT '" + Stamp(1) + "', 3, 1" + [] {
    std::string v;
    for (int i = 1; i < 20; ++i) v += i == 5 ? ", -0.125" : ", 1.005";
    return v;
  }() + ", NULL"));
  {
    Spool spool(spool_dir, "Tesmora", "P1_2026");
    ASSERT_TRUE(spool.AppendUncertain(meter_row(1)));  // on the server already
    ASSERT_TRUE(spool.AppendUncertain(meter_row(2)));  // not
  }
  LogSettings s = Settings("P1_2026");
  s.SensorId.Assign("3");
  g_reading = 3;
  std::array<std::string_view, 20> values;
  values.fill("0");
  values[0] = "3";
  LogReport report;
  ASSERT_EQ(LogMeasurement(s, {meter::kLogLayout, kTimeoutMs, "Tesmora"}, values, ',', &report),
            LogOutcome::kWritten)
      << report.Line();
  EXPECT_EQ(report.replayed, 1u);
  SqlSession session(env, db);
  EXPECT_EQ(
      session.Rows("SELECT M181, COUNT(*), MIN(M270) FROM P1_2026 GROUP BY M181 ORDER BY M181"),
      (Rows{{"1.00", "1", "-0.13"}, {"2.00", "1", "-0.13"}, {"3.00", "1", "0.00"}}));
}

/// A spool line as every version writes it: "crc32hex8 row\n".
std::string SpoolLine(std::string_view row) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(row)));
  return crc + std::string(row) + "\n";
}

// Writes `filler` until the small file system it is on has no room left.
void FillTheDisk(const std::string& filler) {
  std::ofstream fill(filler, std::ios::binary);
  const std::string block(4096, 'x');
  for (int i = 0; i < 4096 && fill.write(block.data(), static_cast<std::streamsize>(block.size()));
       ++i) {
    fill.flush();
  }
}

// A full disk: a spool of this version has its marker's space secured, so its
// backlog still goes in. One left by the previous version (whose marker must
// be rewritten in the new form, which needs room) cannot record which rows
// are sent: its backlog waits, the new reading goes in directly and the fault
// is reported; once there is room the backlog follows. Every row once.
TEST_F(SpoolTableTest, AFullDiskNeverHoldsBackTheReading) {
  const std::string mount = TAMRIX_FULL_DISK_DIR;
  if (!std::filesystem::exists(mount + "/mounted")) {
    GTEST_SKIP() << "no small file system mounted at " << mount
                 << " (needs root: see full_disk.sh)";
  }
  const std::string own_dir = spool_dir;
  spool_dir = mount + "/" + db;
  SetSpoolDirectoryForTesting(&spool_dir);
  for (const bool previous_version : {false, true}) {
    SCOPED_TRACE(previous_version ? "spool of the previous version" : "spool of this version");
    ASSERT_TRUE(Exec("DROP TABLE IF EXISTS PV_2026"));
    std::filesystem::remove_all(spool_dir);
    if (previous_version) {
      std::filesystem::create_directories(spool_dir);
      const std::string first = SpoolLine(SpoolRow(1));
      std::ofstream(SpoolOf().path(), std::ios::binary) << first << SpoolLine(SpoolRow(2));
      std::string marker = SpoolOf().path();
      marker.replace(marker.size() - 5, 5, ".taken");
      std::ofstream(marker, std::ios::binary) << "0 " << first.substr(0, 8) << "\n";
    } else {
      ASSERT_EQ(LogReading(1, Away()), LogOutcome::kNotOnline);
      ASSERT_EQ(LogReading(2, Away()), LogOutcome::kNotOnline);
    }
    const std::string filler = mount + "/filler";
    FillTheDisk(filler);
    LogReport report;
    EXPECT_EQ(LogReading(3, Settings(), &report), LogOutcome::kWritten) << report.Line();
    if (previous_version) {
      EXPECT_NE(report.spool_fault.find("cannot record in the spool which rows are sent"),
                std::string::npos)
          << report.Line();
      EXPECT_EQ(Readings(), Once({3}));
    } else {
      EXPECT_EQ(report.Line(), "2 rows replayed from the spool");
      EXPECT_EQ(Readings(), Once({1, 2, 3}));
    }
    std::filesystem::remove(filler);
    EXPECT_EQ(LogReading(4, Settings(), &report), LogOutcome::kWritten) << report.Line();
    EXPECT_EQ(Readings(), Once({1, 2, 3, 4}));
    std::filesystem::remove_all(spool_dir);
  }
  spool_dir = own_dir;
  SetSpoolDirectoryForTesting(&spool_dir);
}

// The server away and the spool's disk full: the reading cannot be kept in
// the spool, so it waits in memory and goes in once there is room, before the
// next reading, once.
TEST_F(SpoolTableTest, AFullDiskWithTheServerAwayKeepsTheReadingInMemory) {
  const std::string mount = TAMRIX_FULL_DISK_DIR;
  if (!std::filesystem::exists(mount + "/mounted")) {
    GTEST_SKIP() << "no small file system mounted at " << mount
                 << " (needs root: see full_disk.sh)";
  }
  const std::string own_dir = spool_dir;
  spool_dir = mount + "/" + db;
  SetSpoolDirectoryForTesting(&spool_dir);
  std::filesystem::remove_all(spool_dir);
  std::filesystem::create_directories(spool_dir);
  const std::string filler = mount + "/filler";
  FillTheDisk(filler);
  for (const int n : {1, 2}) {
    LogReport report;
    ASSERT_EQ(LogReading(n, Away(), &report), LogOutcome::kNotOnline) << report.Line();
    EXPECT_EQ(report.waiting_in_memory, static_cast<std::uint64_t>(n)) << report.Line();
  }
  std::filesystem::remove(filler);
  LogReport report;
  EXPECT_EQ(LogReading(3, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3}));
  std::filesystem::remove_all(spool_dir);
  spool_dir = own_dir;
  SetSpoolDirectoryForTesting(&spool_dir);
}

// A spool whose last line a crash cut: the rows before it go in, the cut
// line is skipped once, and no call spins on it.
TEST_F(SpoolTableTest, ACutLastLineIsSkippedWithoutHoldingTheStep) {
  {
    Spool spool = SpoolOf();
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(spool.Append(SpoolRow(n)));
  }
  {
    std::ofstream cut(SpoolOf().path(), std::ios::binary | std::ios::app);
    const std::string line = SpoolRow(4);
    cut << "00000000 " << line.substr(0, 20);  // no line break: cut by a crash
  }
  for (const int n : {5, 6}) {
    const auto start = Clock::now();
    LogReport report;
    ASSERT_EQ(LogReading(n, Settings(), &report), LogOutcome::kWritten) << report.Line();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs))
        << "well under the call's 4 s";
  }
  EXPECT_EQ(Readings(), Once({1, 2, 3, 5, 6}));
}

// Rows kept for last year's table (the server away over New Year) go into
// that table, created with the layout when missing, before the new reading.
TEST_F(SpoolTableTest, RowsOfLastYearsTableGoIntoThatTable) {
  g_year = 2025;
  ASSERT_EQ(LogReading(1, Away("PV_2025")), LogOutcome::kNotOnline);
  ASSERT_EQ(LogReading(2, Away("PV_2025")), LogOutcome::kNotOnline);
  g_year = 2026;
  ASSERT_EQ(LogReading(3, Away("PV_2026")), LogOutcome::kNotOnline);
  ASSERT_EQ(Spool::Tables(spool_dir, kPlugin), (std::vector<std::string>{"PV_2025", "PV_2026"}));
  LogReport report;
  ASSERT_EQ(LogReading(4, Settings("PV_2026"), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(report.replayed, 3u);
  EXPECT_EQ(Readings("PV_2025"), Once({1, 2}));
  EXPECT_EQ(Value("SELECT MIN(DatumTijd) FROM PV_2025"), "2025-03-07 14:00:01");
  EXPECT_EQ(Readings("PV_2026"), Once({3, 4}));
  EXPECT_TRUE(Spool::Tables(spool_dir, kPlugin).empty());

  // Another year's table the server refuses (a user changed it): its rows
  // wait and say so, this year's reading still goes in.
  ASSERT_TRUE(Exec("CREATE TABLE PV_2024 (Note int)"));
  g_year = 2024;
  ASSERT_EQ(LogReading(5, Away("PV_2024")), LogOutcome::kNotOnline);
  g_year = 2026;
  ASSERT_EQ(LogReading(6, Settings("PV_2026"), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_NE(report.spool_fault.find("the rows kept for PV_2024 wait: ERROR 1054"),
            std::string::npos)
      << report.Line();
  EXPECT_EQ(Readings("PV_2026"), Once({3, 4, 6}));
  ASSERT_TRUE(Exec("DROP TABLE PV_2024"));
  ASSERT_EQ(LogReading(7, Settings("PV_2026"), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings("PV_2024"), Once({5}));
  EXPECT_EQ(Readings("PV_2026"), Once({3, 4, 6, 7}));
}

// The server is there but refuses the setup: the rows wait, and go in once
// the user has fixed it. Missing login data keeps nothing.
TEST_F(SpoolTableTest, RowsRefusedForTheSetupWaitUntilItIsFixed) {
  struct Case {
    const char* name;
    std::function<void(LogSettings&)> change;
    std::string break_sql, fix_sql;
  };
  const std::vector<Case> cases = {
      {"access denied", [](LogSettings& s) { s.SqlPassword.Assign("wrong"); }, "", ""},
      {"configuration table missing", [](LogSettings&) {}, "DROP TABLE tamrix_config_col",
       "CREATE TABLE tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
       "varchar(255))"},
  };
  int n = 0;
  std::map<int, int> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.break_sql.empty()) {
      ASSERT_TRUE(Exec(c.break_sql));
    }
    LogSettings broken = Settings();
    c.change(broken);
    LogReport report;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(LogReading(++n, broken, &report), LogOutcome::kNotOnline);
      EXPECT_TRUE(report.kept) << report.Line();
      expected[n] = 1;
    }
    if (!c.fix_sql.empty()) {
      ASSERT_TRUE(Exec(c.fix_sql));
    }
    ASSERT_EQ(LogReading(++n, Settings(), &report), LogOutcome::kWritten) << report.Line();
    expected[n] = 1;
    EXPECT_EQ(Readings(), expected);
    EXPECT_TRUE(SpoolOf().empty());
  }
  LogSettings no_login = Settings();
  no_login.SqlUser.Clear();
  EXPECT_EQ(LogReading(++n, no_login), LogOutcome::kNoSetup);
  EXPECT_TRUE(SpoolOf().empty());
}

// Another process holds the spool: the call does not wait past a small part
// of its time; the reading goes in directly when the server is there, else it
// goes to a side file that needs no lock, and into the spool at the first
// call that gets it, exactly once: nothing waits only in memory.
TEST_F(SpoolTableTest, AHeldSpoolKeepsReadingsInSideFilesUntilItIsFree) {
  LogReport report;
  std::filesystem::create_directories(spool_dir);
  {
    SpoolLock other(spool_dir, kPlugin, 1000);
    ASSERT_TRUE(other.held());
    for (const int n : {1, 2}) {
      const auto start = Clock::now();
      EXPECT_EQ(LogReading(n, Away(), &report), LogOutcome::kNotOnline);
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kTimeoutMs));
      EXPECT_EQ(report.side_rows, static_cast<std::uint64_t>(n)) << report.Line();
      EXPECT_EQ(report.waiting_in_memory, 0u) << report.Line();
      EXPECT_TRUE(report.kept);
    }
    EXPECT_NE(report.Line().find(
                  "the spool is in use by another process: 2 rows wait in side files beside it"),
              std::string::npos)
        << report.Line();
    ASSERT_EQ(LogReading(3, Settings(), &report), LogOutcome::kWritten) << report.Line();
    EXPECT_EQ(Readings(), Once({3}));
    EXPECT_TRUE(SpoolOf().empty());
    EXPECT_EQ(CountSideRows(spool_dir, kPlugin), 2u);
  }
  ASSERT_EQ(LogReading(4, Away(), &report),
            LogOutcome::kNotOnline);  // into the spool, behind 1 and 2
  EXPECT_EQ(CountSideRows(spool_dir, kPlugin), 0u);
  EXPECT_EQ(SpoolOf().Next(10).rows.size(), 3u);
  ASSERT_EQ(LogReading(5, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3, 4, 5}));
}

// The run ends while another process still holds the spool (a stuck host):
// the rows are in side files, not in the ended process's memory, and the next
// process that gets the spool writes them once. A side file a process was
// taking in when it stopped is taken once too.
TEST_F(SpoolTableTest, SideFilesOutliveTheRunAndGoInOnce) {
  std::filesystem::create_directories(spool_dir);
  {
    SpoolLock other(spool_dir, kPlugin, 1000);
    ASSERT_TRUE(other.held());
    for (const int n : {1, 2, 3}) ASSERT_EQ(LogReading(n, Away()), LogOutcome::kNotOnline);
  }
  // A process stopped between putting side row 1 into the spool and removing
  // its file: the file is left under its taking name, the row already spooled.
  std::string first_side;
  for (const auto& e : std::filesystem::directory_iterator(spool_dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".side") && (first_side.empty() || name < first_side)) first_side = name;
  }
  ASSERT_FALSE(first_side.empty());
  const std::string taking = spool_dir + "/" + first_side + ".taking";
  std::filesystem::rename(spool_dir + "/" + first_side, taking);
  std::string side;
  std::getline(std::ifstream(taking, std::ios::binary), side);
  std::string_view row = side;  // "crc table<TAB>destination<TAB>kind<TAB>floor<TAB>row"
  for (int i = 0; i < 4; ++i) row.remove_prefix(row.find('\t') + 1);
  ASSERT_EQ(row.substr(0, 19), Stamp(1));
  ASSERT_TRUE(SpoolOf().Append(row));
  LogReport report;
  ASSERT_EQ(LogReading(4, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3, 4}));
  EXPECT_EQ(CountSideRows(spool_dir, kPlugin), 0u);
  EXPECT_TRUE(SpoolOf().empty());
}

// A kept row belongs to its server, port and database. A block logs to a
// database that does not exist yet; the next reading of the same plug-in and
// table goes to another database. The kept row waits for its own, and goes
// there once it exists.
TEST_F(SpoolTableTest, AKeptRowGoesToItsOwnDatabaseOnly) {
  const std::string house = db + "_house";
  Exec("DROP DATABASE IF EXISTS `" + house + "`");
  LogSettings to_house = Settings();
  to_house.SqlDatabase.Assign(house);
  LogReport report;
  ASSERT_EQ(LogReading(1, to_house, &report), LogOutcome::kNotOnline);
  EXPECT_TRUE(report.kept) << report.Line();
  ASSERT_EQ(LogReading(2, Settings(), &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(report.replayed, 0u);
  EXPECT_EQ(Readings(), Once({2}));
  // The user creates the database, as the probe tells them to.
  ASSERT_TRUE(Exec("CREATE DATABASE `" + house + "`"));
  ASSERT_TRUE(Exec("CREATE TABLE `" + house +
                   "`.tamrix_config_col (id int PRIMARY KEY AUTO_INCREMENT, mpInterval "
                   "varchar(255))"));
  ASSERT_EQ(LogReading(3, to_house, &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(report.replayed, 1u);
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(Tmp ORDER BY Teller) FROM `" + house + "`.PV_2026"),
            "1.00,3.00");
  EXPECT_EQ(Readings(), Once({2}));
  ASSERT_TRUE(Exec("DROP DATABASE `" + house + "`"));
}

// A run that goes on past New Year: the settings are read once, yet each row
// goes to the table of its own year.
TEST_F(SpoolTableTest, EachRowGoesToTheTableOfItsOwnYear) {
  LogSettings s = Settings();
  s.TableBase.Assign("PV");
  s.yearly = true;
  s.TableName.Assign("PV_2026");
  Exec("DROP TABLE IF EXISTS PV_2027");
  g_year = 2026;
  ASSERT_EQ(LogReading(1, s), LogOutcome::kWritten);
  g_year = 2027;
  ASSERT_EQ(LogReading(2, s), LogOutcome::kWritten);
  g_year = 2026;
  EXPECT_EQ(Readings("PV_2026"), Once({1}));
  EXPECT_EQ(Readings("PV_2027"), Once({2}));
  ASSERT_TRUE(Exec("DROP TABLE PV_2027"));
}

// Refusals the server gives an account, not the row: each keeps the row until
// the account may log in again, and the row then goes in once.
TEST_F(SpoolTableTest, AccountRefusalsKeepTheRows) {
  const std::string user = "acct_" + db.substr(db.size() > 8 ? db.size() - 8 : 0);
  Exec("DROP USER IF EXISTS '" + user + "'@'%'");
  ASSERT_TRUE(
      Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw' WITH MAX_USER_CONNECTIONS 1"));
  ASSERT_TRUE(Exec("GRANT ALL ON `" + db + "`.* TO '" + user + "'@'%'"));
  LogSettings s = Settings();
  s.SqlUser.Assign(user);
  s.SqlPassword.Assign("pw");
  ASSERT_EQ(LogReading(1, s), LogOutcome::kWritten);
  LogReport report;
  // The account locked (4151).
  ASSERT_TRUE(Exec("ALTER USER '" + user + "'@'%' ACCOUNT LOCK"));
  EXPECT_EQ(LogReading(2, s, &report), LogOutcome::kNotOnline);
  EXPECT_TRUE(report.kept) << report.Line();
  EXPECT_NE(report.cause.find("4151"), std::string::npos) << report.Line();
  ASSERT_TRUE(Exec("ALTER USER '" + user + "'@'%' ACCOUNT UNLOCK"));
  // Its one connection taken by someone else (1226 or 1203).
  {
    mysql::Connection holder;
    mysql::ConnectParams p;
    p.host = env.host;
    p.port = env.port;
    p.user = user;
    p.password = "pw";
    p.database = db;
    ASSERT_TRUE(holder.Connect(p)) << holder.error();
    EXPECT_EQ(LogReading(3, s, &report), LogOutcome::kNotOnline);
    EXPECT_TRUE(report.kept) << report.Line();
    holder.Quit();
  }
  ASSERT_EQ(LogReading(4, s, &report), LogOutcome::kWritten) << report.Line();
  EXPECT_EQ(report.replayed, 2u) << report.Line();
  EXPECT_EQ(Readings(), Once({1, 2, 3, 4}));
  Exec("DROP USER '" + user + "'@'%'");
}

// Rows dropped at the spool's bound are said on standard error too.
TEST_F(SpoolTableTest, RowsDroppedAtTheBoundAreSaidOnStandardError) {
  std::filesystem::create_directories(spool_dir);
  {
    // A spool at its bound, written as a host of the previous version did.
    const std::string line = SpoolLine(SpoolRow(1));
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    std::ofstream out(SpoolOf().path(), std::ios::binary);
    for (std::uint64_t size = 0; size + block.size() <= Spool::kMaxBytes; size += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const auto rest =
        static_cast<std::size_t>(Spool::kMaxBytes % block.size() / line.size() * line.size());
    out.write(block.data(), static_cast<std::streamsize>(rest));
  }
  LogSettings away = Away();
  away.SqlPassword.Assign("pw-" + db);
  LogReport report;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LogReading(2, away, &report), LogOutcome::kNotOnline);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(report.dropped, 0u) << report.Line();
  EXPECT_EQ(said, "Zolder: log: " + std::to_string(report.dropped) +
                      " oldest kept rows dropped to stay within the spool's bound\n");
  EXPECT_EQ(said.find("pw-"), std::string::npos);
  ASSERT_EQ(LogReading(3, away, &report),
            LogOutcome::kNotOnline);  // room again: nothing dropped, nothing said
  EXPECT_EQ(report.dropped, 0u);
}

// ---------------------------------------------------------------------------
// Two host processes on one spool: this program started a second time as a
// child that logs its own readings against the same state folder while this
// one logs its own; the server goes away every third reading for both.
std::string SelfPath() {
#ifdef _WIN32
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

/// Starts this program with `args`; returns a handle to wait for (or -1).
struct Child {
#ifdef _WIN32
  PROCESS_INFORMATION info{};
#else
  pid_t pid = -1;
#endif
  bool started = false;
  bool Start(const std::vector<std::string>& args) {
#ifdef _WIN32
    std::string line = "\"" + SelfPath() + "\"";
    for (const auto& a : args) line += " \"" + a + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &info) != 0;
#else
    const std::string self = SelfPath();
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    started = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
#endif
    return started;
  }
  /// The exit code, or -1 when it did not end within 120 s.
  int Wait() {
    if (!started) return -1;
#ifdef _WIN32
    if (WaitForSingleObject(info.hProcess, 120000) != WAIT_OBJECT_0)
      TerminateProcess(info.hProcess, 99);
    DWORD code = 99;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return static_cast<int>(code);
#else
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }
};

/// Logs readings first .. first+count-1 (every third with the server away),
/// then as many more with the server there as it takes to get the rows that
/// waited in memory into the spool; returns one past the last reading.
int LogReadingsAsOneProcess(const MariaDbEnv& env, const std::string& db, int first, int count) {
  const LogSettings up = SettingsFor(env, db, "PV_2026");
  LogSettings away = up;
  away.SqlPassword.Assign("not-the-password");  // the same destination, refusing for now
  int n = first;
  LogReport report;
  for (; n < first + count; ++n) LogReading(n, n % 3 == 0 ? away : up, &report);
  for (int tries = 0; tries < 100; ++tries) {
    const LogOutcome status = LogReading(n++, up, &report);
    if (status == LogOutcome::kWritten && report.waiting_in_memory == 0) break;
  }
  return n;
}

constexpr const char kChildSwitch[] = "--log-as-second-process";

TEST_F(SpoolTableTest, TwoProcessesOnOneSpoolLoseNothingAndDoubleNothing) {
  const std::string done_file = spool_dir + ".child";
  std::filesystem::create_directories(spool_dir);
  Child child;
  ASSERT_TRUE(child.Start({kChildSwitch, db, spool_dir, done_file}));
  // Both at work together: wait (bounded) until the child has started.
  const auto started = done_file + ".started";
  for (const auto until = Clock::now() + std::chrono::seconds(30);
       !std::filesystem::exists(started) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove(started);
  const int mine_end = LogReadingsAsOneProcess(env, db, 1, 120);
  ASSERT_EQ(child.Wait(), 0);
  int child_end = 0;
  {
    std::ifstream in(done_file);
    ASSERT_TRUE(in >> child_end);
  }
  std::filesystem::remove(done_file);
  // What is still in the spool goes in at the next call.
  LogReport report;
  ASSERT_EQ(LogReading(5000, Settings(), &report), LogOutcome::kWritten) << report.Line();
  std::map<int, int> expected = Once({5000});
  for (int n = 1; n < mine_end; ++n) expected[n] = 1;
  for (int n = 1001; n < child_end; ++n) expected[n] = 1;
  EXPECT_EQ(Readings(), expected);
}

int RunAsSecondProcess(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto env = test::LoadMariaDbEnv();
  if (!env) return 3;
  const std::string spool_dir = argv[3];
  SetSpoolDirectoryForTesting(&spool_dir);
  SetNowForTesting(&ReadingTime);
  std::ofstream(std::string(argv[4]) + ".started") << "\n";
  const int end = LogReadingsAsOneProcess(*env, argv[2], 1001, 120);
  std::ofstream(argv[4]) << end << "\n";
  return 0;
}

}  // namespace
}  // namespace tamrix::log

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == tamrix::log::kChildSwitch) {
    return tamrix::log::RunAsSecondProcess(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
