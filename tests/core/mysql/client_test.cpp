// The client's login over a real socket against a small scripted server in a
// thread: caching_sha2_password's fast path and its full path (public key
// request, RSA-OAEP with a key pair made for this test run), the switch to
// mysql_native_password, and the bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/mysql/client.h"
#include "core/mysql/rsa.h"
#include "tests/core/mysql/oaep_decode.h"
#include "core/mysql/sha.h"
#include "tests/core/mysql/test_util.h"
#include "tests/support/loopback_listener.h"

namespace tamrix::mysql {
namespace {
using test::Hex;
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

const std::string kNonce = "0123456789abcdefghij";
constexpr std::uint32_t kCaps = 0xF7FF | kClientMultiResults | kClientPluginAuth |
                                kClientPluginAuthLenencData | kClientDeprecateEof;

/// The server's side of one connection, packet by packet.
class ScriptedServer {
 public:
  test::LoopbackListener listener;
  std::uint8_t seq = 0;
  std::vector<std::string> notes;  // what the server saw, checked by the test afterwards

  bool SendPacket(const Bytes& payload) {
    Bytes framed;
    AppendPackets(framed, payload, seq);
    return listener.Send(framed);
  }
  bool ReadPacket(Bytes& payload) {
    std::uint8_t head[4];
    if (!listener.Receive(head, 4)) return false;
    if (head[3] != seq) notes.push_back("bad sequence");
    seq = static_cast<std::uint8_t>(head[3] + 1);
    payload.resize(std::size_t{head[0]} | (std::size_t{head[1]} << 8) | (std::size_t{head[2]} << 16));
    return payload.empty() || listener.Receive(payload.data(), payload.size());
  }
  void SendGreeting(std::string_view plugin) {
    seq = 0;
    Bytes g{10};
    PutNulString(g, "8.4.0-scripted");
    PutInt(g, 7, 4);
    g.insert(g.end(), kNonce.begin(), kNonce.begin() + 8);
    g.push_back(0);
    PutInt(g, kCaps & 0xFFFF, 2);
    g.push_back(255);
    PutInt(g, 2, 2);
    PutInt(g, kCaps >> 16, 2);
    g.push_back(21);
    g.insert(g.end(), 10, 0);
    g.insert(g.end(), kNonce.begin() + 8, kNonce.end());
    g.push_back(0);
    PutNulString(g, plugin);
    SendPacket(g);
  }
  void SendOk() { SendPacket(Bytes{0, 0, 0, 2, 0, 0, 0}); }
  void SendDenied() {
    Bytes e{0xFF, 0x15, 0x04, '#', '2', '8', '0', '0', '0'};
    const std::string m = "Access denied";
    e.insert(e.end(), m.begin(), m.end());
    SendPacket(e);
  }
  /// Reads the login response; returns the auth response bytes and notes the plugin.
  Bytes ReadLogin() {
    Bytes p;
    if (!ReadPacket(p)) return {};
    WireReader r(p);
    const auto caps = static_cast<std::uint32_t>(r.Int(4));
    r.Int(4);
    if (r.Int(1) != 45) notes.push_back("collation not 45");
    r.Bytes(23);
    notes.push_back("user=" + std::string(r.NulString()));
    const std::string_view auth = r.LenencString();
    if (caps & kClientConnectWithDb) notes.push_back("db=" + std::string(r.NulString()));
    notes.push_back("plugin=" + std::string(r.NulString()));
    return {auth.begin(), auth.end()};
  }
  /// After login: answers one COM_QUERY with OK, then expects COM_QUIT.
  void ServeQueryAndQuit() {
    Bytes p;
    seq = 0;
    if (!ReadPacket(p) || p.empty() || p[0] != kComQuery) {
      notes.push_back("no query");
      return;
    }
    SendOk();
    seq = 0;
    if (ReadPacket(p) && p.size() == 1 && p[0] == kComQuit) notes.push_back("quit");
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
    for (std::size_t i = 0; i < plain->size(); ++i) decrypted.push_back(static_cast<char>((*plain)[i] ^ kNonce[i % kNonce.size()]));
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
    Bytes sw{0xFE};
    PutNulString(sw, "mysql_native_password");
    sw.insert(sw.end(), nonce2.begin(), nonce2.end());
    sw.push_back(0);
    server.SendPacket(sw);
    Bytes p;
    if (!server.ReadPacket(p)) return;
    if (p != NativePasswordScramble("pw", Text(nonce2))) server.notes.push_back("bad native scramble");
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

TEST(Connect, HostMustBeAnAddress) {
  Connection c;
  ConnectParams p;
  p.host = "db.example";
  p.port = "3306";
  EXPECT_FALSE(c.Connect(p));
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace tamrix::mysql
