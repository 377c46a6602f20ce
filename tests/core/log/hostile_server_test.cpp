// The measurement log against servers that misbehave, each played by a test
// thread on 127.0.0.1: whatever the server sends, the call ends in time with
// status 1, never crashes, never keeps much, and closes its connection.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/log/log.h"
#include "core/platform/random.h"
#include "inverter/layout.h"
#include "tests/core/mysql/scripted_server.h"

namespace tamrix::log {
namespace {
using block::LogOutcome;
using test::Bytes;
using test::PutInt;
using test::ScriptedServer;
using Clock = std::chrono::steady_clock;

const std::array<std::string_view, 8> kValues = {"21.5", "3.25",  "312.4",   "5.1",
                                                 "1580", "231.7", "12345.6", "8760"};

/// An RSA public key (PKCS #1 PEM) with a random odd modulus of `bits` bits:
/// a server may send any key, and the client only encrypts with it.
std::string RandomKeyPem(std::size_t bits) {
  Bytes n(bits / 8);
  platform::OsRandom(n.data(), n.size());
  n.front() |= 0x80;
  n.back() |= 1;
  auto der_length = [](Bytes& out, std::size_t len) {
    if (len < 128) {
      out.push_back(static_cast<std::uint8_t>(len));
      return;
    }
    Bytes digits;
    for (; len != 0; len >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  };
  Bytes ints;
  ints.push_back(0x02);
  der_length(ints, n.size() + 1);
  ints.push_back(0);
  ints.insert(ints.end(), n.begin(), n.end());
  ints.insert(ints.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  Bytes der{0x30};
  der_length(der, ints.size());
  der.insert(der.end(), ints.begin(), ints.end());
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string pem = "-----BEGIN RSA PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{der[i]} << 16) |
                            (i + 1 < der.size() ? std::uint32_t{der[i + 1]} << 8 : 0u) |
                            (i + 2 < der.size() ? std::uint32_t{der[i + 2]} : 0u);
    pem += kB64[(v >> 18) & 63];
    pem += kB64[(v >> 12) & 63];
    pem += i + 1 < der.size() ? kB64[(v >> 6) & 63] : '=';
    pem += i + 2 < der.size() ? kB64[v & 63] : '=';
  }
  return pem + "\n-----END RSA PUBLIC KEY-----\n";
}

/// Answers every statement with OK until the client quits or closes.
void AnswerEverythingWithOk(ScriptedServer& s) {
  for (std::string cmd; !(cmd = s.ReadCommand()).empty() && cmd != "quit";) s.SendOk();
}

/// Logs in with caching_sha2_password's full path, handing out `pem` as the
/// server's key `exchanges` times in a row.
void FullLoginWithKey(ScriptedServer& s, const std::string& pem, int exchanges) {
  if (!s.listener.Accept(5000)) return;
  s.SendGreeting("caching_sha2_password");
  s.ReadLogin();
  Bytes p;
  for (int i = 0; i < exchanges; ++i) {
    s.SendPacket(Bytes{0x01, 0x04});  // full authentication, please
    if (!s.ReadPacket(p) || p != Bytes{0x02}) return;
    Bytes key{0x01};
    key.insert(key.end(), pem.begin(), pem.end());
    s.SendPacket(key);
    if (!s.ReadPacket(p)) return;  // the encrypted password
  }
  s.SendOk();
  AnswerEverythingWithOk(s);
}

/// Answers the session set-up with OK, has no table for the row (so the
/// client asks for the list), and answers the table list with `rows`, which
/// plays the rest of the result.
void TableListOf(ScriptedServer& s, const std::function<void(ScriptedServer&)>& rows) {
  if (!s.AcceptAndLogin()) return;
  for (std::string cmd; !(cmd = s.ReadCommand()).empty() && cmd != "quit";) {
    if (cmd.rfind("INSERT INTO `PV_2026`", 0) == 0) {
      Bytes e{0xFF};
      PutInt(e, 1146, 2);
      const std::string m = "#42S02Table 'd.PV_2026' doesn't exist";
      e.insert(e.end(), m.begin(), m.end());
      s.SendPacket(e);
      continue;
    }
    if (cmd != "SHOW TABLES") {
      s.SendOk();
      continue;
    }
    s.SendResultHead("Tables_in_d");
    rows(s);
    return;
  }
}

/// Keeps calling `send` every `pause_ms` until it fails (the client closed)
/// or `limit_ms` passed: the server stops by itself.
void Repeat(int pause_ms, int limit_ms, const std::function<bool()>& send) {
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (Clock::now() < end && send())
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

struct HostileCase {
  const char* name;
  int connect_timeout_ms;
  int within_ms;  ///< the call must end before this
  std::function<void(ScriptedServer&)> play;
};

std::atomic<std::size_t> g_flood_bytes{0};

const HostileCase kCases[] = {
    {"empty packet as the answer to the login", 2000, 1500,
     [](ScriptedServer& s) {
       if (!s.listener.Accept(5000)) return;
       s.SendGreeting("mysql_native_password");
       s.ReadLogin();
       s.SendPacket({});
     }},
    {"empty packet as the answer to a statement", 2000, 1500,
     [](ScriptedServer& s) {
       if (!s.AcceptAndLogin()) return;
       s.ReadCommand();
       s.SendPacket({});
     }},
    {"table list trickling one row every 200 ms", 1000, 2600,
     [](ScriptedServer& s) {
       TableListOf(s, [](ScriptedServer& t) {
         int i = 0;
         Repeat(200, 20000,
                [&] { return t.SendRow(std::string(1, 't').append(std::to_string(i++))); });
       });
     }},
    {"more results announced every 100 ms", 1000, 1500,
     [](ScriptedServer& s) {
       if (!s.AcceptAndLogin()) return;
       s.ReadCommand();
       Repeat(100, 20000, [&] { return s.SendOkStatus(0x0008); });
     }},
    {"table list flooding 60 KB rows", 5000, 6000,
     [](ScriptedServer& s) {
       TableListOf(s, [](ScriptedServer& t) {
         const std::string row(60000, 'x');
         while (g_flood_bytes < (64u << 20) && t.SendRow(row)) g_flood_bytes += row.size();
       });
     }},
    {"public key of 16384 bits", 3000, 1500,
     [](ScriptedServer& s) { FullLoginWithKey(s, RandomKeyPem(16384), 1); }},
    {"public key asked for a second time", 3000, 1500,
     [](ScriptedServer& s) { FullLoginWithKey(s, RandomKeyPem(2048), 2); }},
};

class HostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServer, EndsInTimeWithStatus1AndClosesTheConnection) {
  const HostileCase& c = GetParam();
  g_flood_bytes = 0;
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  bool closed = false;
  std::thread t([&] {
    c.play(server);
    closed = server.ClientClosed();
  });
  LogSettings s;
  s.SqlServer.Assign("127.0.0.1");
  s.SqlPort.Assign(port);
  s.SqlUser.Assign("u");
  s.SqlPassword.Assign("p");
  s.SqlDatabase.Assign("d");
  s.TableName.Assign("PV_2026");
  s.SensorId.Assign("7");
  s.Interval.Assign("60");
  const auto start = Clock::now();
  const LogOutcome status =
      LogMeasurement(s, {inverter::kLogLayout, c.connect_timeout_ms}, kValues, '.');
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  t.join();
  EXPECT_EQ(status, LogOutcome::kNotOnline);
  EXPECT_LT(took.count(), c.within_ms) << "the call took " << took.count() << " ms";
  EXPECT_TRUE(closed) << "the client left its connection open";
  // The flood: the client stops reading after a few MiB instead of taking all 64.
  EXPECT_LT(g_flood_bytes.load(), std::size_t{32} << 20);
}

INSTANTIATE_TEST_SUITE_P(Log, HostileServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& p) {
                           std::string n;
                           for (const char ch : std::string(p.param.name)) {
                             n += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace tamrix::log
