// The server's side of one MySQL connection, played packet by packet on
// 127.0.0.1 by a test thread: the greeting, reading the login, answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mysql/wire.h"
#include "tests/support/loopback_listener.h"

namespace tamrix::test {

using mysql::AppendPackets;
using mysql::Bytes;
using mysql::kClientConnectWithDb;
using mysql::kClientDeprecateEof;
using mysql::kClientMultiResults;
using mysql::kClientMultiStatements;
using mysql::kClientPluginAuth;
using mysql::kClientPluginAuthLenencData;
using mysql::kComQuery;
using mysql::kComQuit;
using mysql::PutInt;
using mysql::PutNulString;
using mysql::WireReader;

inline const std::string kNonce = "0123456789abcdefghij";
inline constexpr std::uint32_t kCaps = 0xF7FF | kClientMultiResults | kClientPluginAuth |
                                       kClientPluginAuthLenencData | kClientDeprecateEof;

/// The server's side of one connection, packet by packet.
class ScriptedServer {
 public:
  test::LoopbackListener listener;
  std::uint8_t seq = 0;
  std::vector<std::string> notes;  // what the server saw, checked by the test afterwards

  bool SendPacket(const mysql::Bytes& payload) {
    Bytes framed;
    AppendPackets(framed, payload, seq);
    return listener.Send(framed);
  }
  bool ReadPacket(Bytes& payload) {
    std::uint8_t head[4];
    if (!listener.Receive(head, 4)) return false;
    if (head[3] != seq) notes.push_back("bad sequence");
    seq = static_cast<std::uint8_t>(head[3] + 1);
    payload.resize(std::size_t{head[0]} | (std::size_t{head[1]} << 8) |
                   (std::size_t{head[2]} << 16));
    return payload.empty() || listener.Receive(payload.data(), payload.size());
  }
  /// What the greeting offers (multi-statements only where a test asks).
  std::uint32_t offered = kCaps;

  void SendGreeting(std::string_view plugin) {
    seq = 0;
    Bytes g{10};
    PutNulString(g, "8.4.0-scripted");
    PutInt(g, 7, 4);
    g.insert(g.end(), kNonce.begin(), kNonce.begin() + 8);
    g.push_back(0);
    PutInt(g, offered & 0xFFFF, 2);
    g.push_back(255);
    PutInt(g, 2, 2);
    PutInt(g, offered >> 16, 2);
    g.push_back(21);
    g.insert(g.end(), 10, 0);
    g.insert(g.end(), kNonce.begin() + 8, kNonce.end());
    g.push_back(0);
    PutNulString(g, plugin);
    SendPacket(g);
  }
  /// AuthSwitchRequest: the method to go on with, and its nonce.
  void SendAuthSwitch(std::string_view plugin, std::string_view nonce) {
    Bytes sw{0xFE};
    PutNulString(sw, plugin);
    sw.insert(sw.end(), nonce.begin(), nonce.end());
    sw.push_back(0);
    SendPacket(sw);
  }
  bool SendOk() { return SendPacket(Bytes{0, 0, 0, 2, 0, 0, 0}); }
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
  /// Reads the next command; the SQL text of a COM_QUERY, "quit" for
  /// COM_QUIT, "" when the client closed or went silent.
  std::string ReadCommand() {
    Bytes p;
    seq = 0;
    if (!ReadPacket(p) || p.empty()) return {};
    if (p[0] == kComQuit) return "quit";
    if (p[0] != kComQuery) return "?";
    return std::string(p.begin() + 1, p.end());
  }
  /// An OK with the given status flags (0x0008: more results follow) and warning count.
  bool SendOkStatus(std::uint16_t status, std::uint16_t warnings = 0) {
    Bytes ok{0, 0, 0};
    PutInt(ok, status, 2);
    PutInt(ok, warnings, 2);
    return SendPacket(ok);
  }
  /// A one-column text result's head: column count, the column, and (the
  /// client asked for DEPRECATE_EOF) no EOF after it.
  bool SendResultHead(std::string_view column) {
    if (!SendPacket(Bytes{1})) return false;
    Bytes def;
    for (const std::string_view part :
         {std::string_view("def"), std::string_view("db"), std::string_view("t"),
          std::string_view("t"), column, column}) {
      mysql::PutLenencString(def, part);
    }
    def.push_back(0x0C);
    PutInt(def, 45, 2);
    PutInt(def, 256, 4);
    def.push_back(0xFD);
    PutInt(def, 0, 2);
    def.push_back(0);
    PutInt(def, 0, 2);
    return SendPacket(def);
  }
  bool SendRow(std::string_view cell) {
    Bytes row;
    mysql::PutLenencString(row, cell);
    return SendPacket(row);
  }
  /// The end of rows under DEPRECATE_EOF: an OK packet headed 0xFE.
  bool SendEndOfRows() { return SendPacket(Bytes{0xFE, 0, 0, 2, 0, 0, 0}); }
  /// After the script: true when the client closed the connection within
  /// `within_ms`, rather than leaving it open until the listener's read time-out.
  bool ClientClosed(int within_ms = 3000) {
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t b;
    while (listener.Receive(&b, 1)) {
    }
    return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(within_ms);
  }
  /// Plays a server that logs the client in with mysql_native_password.
  bool AcceptAndLogin() {
    if (!listener.Accept(5000)) return false;
    SendGreeting("mysql_native_password");
    ReadLogin();
    return SendOk();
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

}  // namespace tamrix::test
