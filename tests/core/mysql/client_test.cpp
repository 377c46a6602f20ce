// The client's login over a real socket against a small scripted server in a
// thread: caching_sha2_password's fast path and its full path (public key
// request, RSA-OAEP with a key pair made for this test run), the switch to
// mysql_native_password, and the bounded waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/mysql/client.h"
#include "core/mysql/rsa.h"
#include "core/mysql/sha.h"
#include "tests/core/mysql/oaep_decode.h"
#include "tests/core/mysql/scripted_server.h"
#include "tests/core/mysql/test_util.h"
#include "tests/support/loopback_listener.h"

namespace tamrix::mysql {
namespace {
using test::Hex;
using test::kNonce;
using test::PutInt;
using test::ScriptedServer;
using test::Text;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TestKey {
  std::string pem;
  Bytes n, d;
  bool Load() {
    const std::string dir = TAMRIX_RSA_KEY_DIR;
    pem = ReadFile(dir + "/public.pem");
    std::istringstream hex(ReadFile(dir + "/private.hex"));
    std::string line;
    while (std::getline(hex, line)) {
      if (line.rfind("n=", 0) == 0) n = Hex(line.substr(2));
      if (line.rfind("d=", 0) == 0) d = Hex(line.substr(2));
    }
    while (!n.empty() && n.front() == 0) n.erase(n.begin());
    return !pem.empty() && !n.empty() && !d.empty();
  }
};

bool Sha2Matches(const Bytes& scramble, std::string_view password, const Bytes& nonce) {
  return scramble == CachingSha2Scramble(password, nonce);
}

ConnectParams Params(const ScriptedServer& s, const std::string& port, std::string_view password) {
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.user = "meter";
  p.password = password;
  p.database = "energy";
  p.connect_timeout_ms = 5000;
  p.read_timeout_ms = 5000;
  (void)s;
  return p;
}

TEST(CachingSha2, FastPath) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("caching_sha2_password");
    const Bytes auth = server.ReadLogin();
    if (!Sha2Matches(auth, "geheim", Text(kNonce))) {
      server.notes.push_back("bad scramble");
      server.SendDenied();
      return;
    }
    server.SendPacket(Bytes{0x01, 0x03});  // fast auth success
    server.SendOk();
    server.ServeQueryAndQuit();
  });
  Connection c;
  const bool ok = c.Connect(Params(server, port, "geheim"));
  EXPECT_TRUE(ok) << c.error();
  if (ok) {
    EXPECT_TRUE(c.Query("SELECT 1").ok);
    c.Quit();
  }
  t.join();
  EXPECT_EQ(server.notes, (std::vector<std::string>{"user=meter", "db=energy",
                                                    "plugin=caching_sha2_password", "quit"}));
}

TEST(CachingSha2, FullPathRequestsTheKeyAndSendsOaep) {
  TestKey key;
  ASSERT_TRUE(key.Load()) << "run the rsa_key fixture first (" << TAMRIX_RSA_KEY_DIR << ")";
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::string decrypted;
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("caching_sha2_password");
    const Bytes auth = server.ReadLogin();
    if (!Sha2Matches(auth, "S3cr3t!'\\", Text(kNonce))) server.notes.push_back("bad scramble");
    server.SendPacket(Bytes{0x01, 0x04});  // not cached: full authentication
    Bytes p;
    if (!server.ReadPacket(p) || p != Bytes{0x02}) {
      server.notes.push_back("no key request");
      return;
    }
    Bytes keypacket{0x01};
    keypacket.insert(keypacket.end(), key.pem.begin(), key.pem.end());
    server.SendPacket(keypacket);
    if (!server.ReadPacket(p)) return;
    const auto em = BigModExp(BigFromBytes(p), BigFromBytes(key.d), BigFromBytes(key.n));
    const auto plain = em ? OaepSha1Decode(BigToBytes(*em, key.n.size())) : std::nullopt;
    if (!plain) {
      server.notes.push_back("bad OAEP");
      server.SendDenied();
      return;
    }
    for (std::size_t i = 0; i < plain->size(); ++i)
      decrypted.push_back(static_cast<char>((*plain)[i] ^ kNonce[i % kNonce.size()]));
    server.SendOk();
    server.ServeQueryAndQuit();
  });
  Connection c;
  const bool ok = c.Connect(Params(server, port, "S3cr3t!'\\"));
  EXPECT_TRUE(ok) << c.error();
  if (ok) {
    EXPECT_TRUE(c.Query("SELECT 1").ok);
    c.Quit();
  }
  t.join();
  EXPECT_EQ(decrypted, std::string("S3cr3t!'\\") + '\0');
  EXPECT_EQ(server.notes, (std::vector<std::string>{"user=meter", "db=energy",
                                                    "plugin=caching_sha2_password", "quit"}));
}

TEST(CachingSha2, RefusedLoginSaysSoWithoutThePassword) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("caching_sha2_password");
    server.ReadLogin();
    server.SendDenied();
  });
  Connection c;
  EXPECT_FALSE(c.Connect(Params(server, port, "VerySecretWord")));
  t.join();
  EXPECT_NE(c.error().find("1045"), std::string::npos);
  EXPECT_EQ(c.error().find("VerySecretWord"), std::string::npos);
}

TEST(AuthSwitch, ToNativePasswordWithANewNonce) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  const std::string nonce2 = "ZYXWVUTSRQPONMLKJIHG";
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("caching_sha2_password");
    server.ReadLogin();
    server.SendAuthSwitch("mysql_native_password", nonce2);
    Bytes p;
    if (!server.ReadPacket(p)) return;
    if (p != NativePasswordScramble("pw", Text(nonce2)))
      server.notes.push_back("bad native scramble");
    server.SendOk();
    server.ServeQueryAndQuit();
  });
  Connection c;
  EXPECT_TRUE(c.Connect(Params(server, port, "pw"))) << c.error();
  EXPECT_TRUE(c.Query("SELECT 1").ok);
  c.Quit();
  t.join();
  EXPECT_EQ(server.notes.back(), "quit");
  EXPECT_EQ(server.notes.size(), 4u);
}

TEST(Timeouts, SilentServerEndsTheLoginInTime) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    Bytes p;
    server.ReadPacket(p);  // stays silent until the client gives up and closes
  });
  ConnectParams p = Params(server, port, "x");
  p.connect_timeout_ms = 400;
  Connection c;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Connect(p));
  const auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(Timeouts, SilentServerEndsAQueryInTime) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("mysql_native_password");
    server.ReadLogin();
    server.SendOk();
    Bytes p;
    server.seq = 0;
    server.ReadPacket(p);  // the query: never answered
    server.ReadPacket(p);  // until the client closes
  });
  ConnectParams p = Params(server, port, "x");
  p.read_timeout_ms = 400;
  Connection c;
  ASSERT_TRUE(c.Connect(p)) << c.error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Query("SELECT 1").ok);
  const auto took = std::chrono::steady_clock::now() - start;
  c.Quit();
  t.join();
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// A server that stays silent past the deadline is a time-out; one that closes,
// or a port nobody listens on, is unreachable. Either way the connection is
// gone and what was sent may or may not have run.
struct LostCase {
  const char* name;
  bool log_in;  ///< the server greets and lets the client in, then gets a query
  bool close;   ///< the server then closes; else it stays silent
  Failure failure;
};

TEST(LostConnection, SilenceIsATimeOutAndACloseIsUnreachable) {
  const LostCase cases[] = {
      {"silent before the greeting", false, false, Failure::kTimeout},
      {"closed before the greeting", false, true, Failure::kUnreachable},
      {"silent after a query", true, false, Failure::kTimeout},
      {"closed after a query", true, true, Failure::kUnreachable},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    const std::string port = server.listener.port_text();
    std::thread t([&] {
      if (c.log_in) {
        if (!server.AcceptAndLogin()) return;
        server.ReadCommand();
      } else if (!server.listener.Accept()) {
        return;
      }
      if (c.close) {
        server.listener.CloseClient();
      } else {
        server.ClientClosed();  // silent until the client gives up
      }
    });
    ConnectParams p = Params(server, port, "x");
    p.connect_timeout_ms = 300;
    p.read_timeout_ms = 300;
    Connection conn;
    const bool logged_in = conn.Connect(p);
    EXPECT_EQ(logged_in, c.log_in) << conn.error();
    if (logged_in) {
      EXPECT_FALSE(conn.Query("SELECT 1").ok);
    }
    EXPECT_EQ(conn.failure(), c.failure) << conn.error();
    EXPECT_TRUE(ConnectionFailed(conn.failure()));
    EXPECT_FALSE(conn.connected());
    conn.Quit();
    t.join();
  }
}

TEST(LostConnection, APortNobodyListensOnIsUnreachable) {
  std::string port;
  {
    test::LoopbackListener gone;
    port = gone.port_text();
  }
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.user = "meter";
  p.connect_timeout_ms = 3000;
  Connection c;
  EXPECT_FALSE(c.Connect(p));
  EXPECT_EQ(c.failure(), Failure::kUnreachable) << c.error();
  EXPECT_TRUE(ConnectionFailed(c.failure()));
}

// A login method that needs more than a password (client_ed25519, for one):
// the login fails and says what to change in the account.
TEST(AuthSwitch, ToAMethodWeDoNotSpeakSaysWhatTheUserMustDo) {
  ScriptedServer server;
  const std::string port = server.listener.port_text();
  std::thread t([&] {
    if (!server.listener.Accept()) return;
    server.SendGreeting("mysql_native_password");
    server.ReadLogin();
    server.SendAuthSwitch("client_ed25519", kNonce);
    server.ClientClosed();
  });
  Connection c;
  EXPECT_FALSE(c.Connect(Params(server, port, "pw")));
  t.join();
  EXPECT_EQ(c.failure(), Failure::kProtocol);
  EXPECT_FALSE(ConnectionFailed(c.failure()));
  EXPECT_EQ(c.error(),
            "login method client_ed25519 is not supported: give the user mysql_native_password "
            "or caching_sha2_password");
}

// A chain goes out as one query, and each statement's answer comes back in
// turn, flagged while more follow. The server stops at a refusal, so what
// follows it was never run; after a lost connection its fate is unknown.
struct ChainCase {
  const char* name;
  int refused_at;    ///< the statement the server refuses; -1: none
  int closed_after;  ///< the server closes after answering this many; -1: never
  bool ok[3];
  bool not_run[3];
  Failure failure;  ///< what the connection tells afterwards
};

TEST(QueryChain, OneQueryAnswerByAnswerStoppingAtTheFirstFailure) {
  const ChainCase cases[] = {
      {"all answered", -1, -1, {true, true, true}, {false, false, false}, Failure::kNone},
      {"second refused", 1, -1, {true, false, false}, {false, false, true}, Failure::kServer},
      {"closed after the first",
       -1,
       1,
       {true, false, false},
       {false, false, false},
       Failure::kUnreachable},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.offered |= kClientMultiStatements;
    const std::string port = server.listener.port_text();
    std::vector<std::string> commands;
    std::thread t([&] {
      if (!server.AcceptAndLogin()) return;
      commands.push_back(server.ReadCommand());
      server.seq = 1;
      for (int i = 0; i < 3; ++i) {
        if (i == c.closed_after) {
          server.listener.CloseClient();
          return;
        }
        if (i == c.refused_at) {
          Bytes e{0xFF};
          PutInt(e, 1146, 2);
          const std::string m = "#42S02refused";
          e.insert(e.end(), m.begin(), m.end());
          server.SendPacket(e);
          break;
        }
        const std::uint16_t more = i < 2 ? 0x0008 : 0;
        if (i == 1) {
          server.SendResultHead("Tables_in_energy");
          server.SendRow("PV_2026");
          server.SendPacket(Bytes{0xFE, 0, 0, static_cast<std::uint8_t>(2 | more), 0, 0, 0});
        } else {
          server.SendOkStatus(static_cast<std::uint16_t>(2 | more));
        }
      }
      commands.push_back(server.ReadCommand());
    });
    Connection conn;
    ASSERT_TRUE(conn.Connect([&] {
      ConnectParams p = Params(server, port, "x");
      p.multi_statements = true;
      return p;
    }()))
        << conn.error();
    const Statement statements[] = {{"SET SESSION x = 1"}, {"SHOW TABLES"}, {"UPDATE t SET a = 1"}};
    const std::vector<QueryResult> results = conn.QueryChain(statements);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].ok, c.ok[i]) << i;
      EXPECT_EQ(results[i].not_run, c.not_run[i]) << i;
    }
    EXPECT_EQ(results[1].server_error, c.refused_at == 1);
    EXPECT_EQ(conn.failure(), c.failure) << conn.error();
    if (results[1].ok) {
      EXPECT_EQ(results[1].result.rows,
                (std::vector<std::vector<std::optional<std::string>>>{{"PV_2026"}}));
    }
    conn.Quit();
    t.join();
    ASSERT_GE(commands.size(), 1u);
    EXPECT_EQ(commands[0], "SET SESSION x = 1;SHOW TABLES;UPDATE t SET a = 1");
    EXPECT_EQ(std::count(server.notes.begin(), server.notes.end(), "bad sequence"), 0);
  }
}

// Statements may follow the login response unasked only where this process
// saw the server let the user in on its greeting's mysql_native_password
// without asking anything back: a server that asks would read them as its
// answer. Each case first logs in the plain way (which teaches the client),
// then plays the second login as the case says.
class ChainWithLogin : public ::testing::Test {
 protected:
  static constexpr const char* kChain = "SET SESSION x = 1;INSERT INTO t VALUES (1)";
  const Statement statements_[2] = {{"SET SESSION x = 1"}, {"INSERT INTO t VALUES (1)"}};
  ScriptedServer server_;
  std::string port_ = server_.listener.port_text();
  std::vector<std::string> seen_;  // per login: "chain with login", "chain after OK", ...

  ConnectParams Multi() {
    ConnectParams p = Params(server_, port_, "pw");
    p.multi_statements = true;
    return p;
  }
  // One login as the server's side: greeting, login response, then what came
  // before the server answered (the chain, or nothing).
  bool Greet() {
    server_.listener.CloseClient();
    if (!server_.listener.Accept(5000)) return false;
    server_.offered |= kClientMultiStatements;
    server_.SendGreeting("mysql_native_password");
    server_.ReadLogin();
    return true;
  }
  bool ChainWaiting() { return server_.listener.Readable(300); }
  void AnswerChain() {
    const std::string command = server_.ReadCommand();
    seen_.push_back(command == kChain ? "chain" : "other: " + command);
    server_.seq = 1;
    server_.SendOkStatus(2 | 0x0008);
    server_.SendOkStatus(2);
    seen_.push_back(server_.ReadCommand());  // "quit"
  }
  void PlainLogin() {
    if (!Greet()) return;
    seen_.push_back(ChainWaiting() ? "chain before OK" : "nothing before OK");
    server_.SendOk();
    AnswerChain();
  }
  std::vector<QueryResult> Run(Connection& c) {
    std::vector<QueryResult> r = c.ConnectAndRun(Multi(), statements_);
    c.Quit();
    return r;
  }
};

TEST_F(ChainWithLogin, GoesWithTheLoginOnceTheServerLetTheUserInDirectly) {
  std::thread t([&] {
    PlainLogin();
    if (!Greet()) return;
    seen_.push_back(ChainWaiting() ? "chain before OK" : "nothing before OK");
    server_.SendOk();
    AnswerChain();
  });
  Connection first, second;
  const auto a = Run(first);
  const auto b = Run(second);
  t.join();
  EXPECT_EQ(seen_, (std::vector<std::string>{"nothing before OK", "chain", "quit",
                                             "chain before OK", "chain", "quit"}));
  EXPECT_FALSE(first.chain_went_with_login());
  EXPECT_TRUE(second.chain_went_with_login());
  for (const auto* results : {&a, &b}) {
    ASSERT_EQ(results->size(), 2u);
    EXPECT_TRUE((*results)[0].ok && (*results)[1].ok);
  }
  EXPECT_EQ(std::count(server_.notes.begin(), server_.notes.end(), "bad sequence"), 0);
}

TEST_F(ChainWithLogin, AServerThatNowAsksBackGetsAPlainLoginAndRunsTheChainOnce) {
  std::thread t([&] {
    PlainLogin();
    // The user was moved to another method: the server switches, and reads
    // the chain as the answer to its switch; that login fails.
    for (int login = 0; login < 2; ++login) {
      if (!Greet()) return;
      const bool waiting = ChainWaiting();
      if (login == 1) seen_.push_back(waiting ? "chain before OK" : "nothing before OK");
      server_.SendAuthSwitch("mysql_native_password", kNonce);
      Bytes answer;
      if (!server_.ReadPacket(answer)) return;
      if (answer != NativePasswordScramble("pw", Text(kNonce))) {
        seen_.push_back(answer.size() > 1 && answer[0] == kComQuery ? "chain taken as answer"
                                                                    : "bad answer");
        server_.SendDenied();
        continue;
      }
      server_.SendOk();
      AnswerChain();
    }
  });
  Connection first, second;
  Run(first);
  const auto results = Run(second);
  t.join();
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"nothing before OK", "chain", "quit", "chain taken as answer",
                                      "nothing before OK", "chain", "quit"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok && results[1].ok) << second.error();
}

// What a failed login with the chain sent says about the chain: refused,
// never run; the answer lost, perhaps run. Either way the next login is
// plain, so that it shows why.
struct FailedLoginCase {
  const char* name;
  bool refused;  ///< the server denies the login; else it closes unanswered
  Failure failure;
  bool not_run;
};

class ChainWithAFailedLogin : public ChainWithLogin,
                              public ::testing::WithParamInterface<FailedLoginCase> {};

TEST_P(ChainWithAFailedLogin, TellsWhetherTheChainMayHaveRun) {
  const FailedLoginCase& c = GetParam();
  std::thread t([&] {
    PlainLogin();
    if (!Greet()) return;
    seen_.push_back(ChainWaiting() ? "chain before OK" : "nothing before OK");
    if (c.refused) server_.SendDenied();
    server_.listener.CloseClient();
    PlainLogin();
  });
  Connection first, second, third;
  Run(first);
  const auto results = Run(second);
  const Failure failure = second.failure();
  Run(third);
  t.join();
  EXPECT_EQ(seen_,
            (std::vector<std::string>{"nothing before OK", "chain", "quit", "chain before OK",
                                      "nothing before OK", "chain", "quit"}));
  EXPECT_EQ(failure, c.failure);
  EXPECT_FALSE(second.connected());
  ASSERT_EQ(results.size(), 2u);
  for (const QueryResult& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.server_error);
    EXPECT_EQ(r.not_run, c.not_run);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainWithAFailedLogin,
                         ::testing::Values(FailedLoginCase{"refused", true, Failure::kServer, true},
                                           FailedLoginCase{"answer_lost", false,
                                                           Failure::kUnreachable, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Connect, AHostThatCannotBeFoundFails) {
  Connection c;
  ConnectParams p;
  p.host = "db.example";
  p.port = "3306";
  EXPECT_FALSE(c.Connect(p));
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace tamrix::mysql
