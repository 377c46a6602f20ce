// Packet framing (with the 16 MiB split and join), the greeting, OK/ERR,
// text result sets with and without DEPRECATE_EOF, escaping and identifiers.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "core/mysql/client.h"
#include "core/mysql/wire.h"
#include "tests/core/mysql/test_util.h"

namespace tamrix::mysql {
namespace {
using test::Text;

/// Plays back what a server would send and keeps what the client wrote.
class MemoryStream final : public ByteStream {
 public:
  // incoming becomes the queue of bytes the server would send.
  explicit MemoryStream(Bytes incoming) : in_(incoming.begin(), incoming.end()) {}
  // The time-out argument is ignored; every write succeeds and is appended to out.
  bool Write(std::span<const std::uint8_t> data, int) override {
    out->insert(out->end(), data.begin(), data.end());
    return true;
  }
  bool Read(std::uint8_t* p, std::size_t n, int) override {
    // A short read consumes nothing, so a script that ends early looks to the client like a server
    // that stopped answering.
    if (in_.size() < n) return false;  // like a time-out: nothing more comes
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = in_.front();
      in_.pop_front();
    }
    return true;
  }
  // Shared so a test can still read what the client wrote after the stream has been moved into a
  // Connection.
  std::shared_ptr<Bytes> out = std::make_shared<Bytes>();

 private:
  std::deque<std::uint8_t> in_;
};

// Frames payload starting at seq; seq is a by-value copy, so the caller's value is not advanced.
Bytes Packet(const Bytes& payload, std::uint8_t seq) {
  Bytes out;
  AppendPackets(out, payload, seq);
  return out;
}

void Add(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A protocol-10 greeting whose 20-byte nonce is split 8 + 12 across the two auth-data fields.
Bytes GreetingBytes(std::uint32_t caps, std::string_view plugin = "mysql_native_password",
               std::uint16_t status = 0x0002) {
  Bytes g{10};
  PutNulString(g, "10.11.6-MariaDB");
  PutInt(g, 42, 4);
  const std::string nonce = "ABCDEFGHIJKLMNOPQRST";
  g.insert(g.end(), nonce.begin(), nonce.begin() + 8);
  g.push_back(0);
  PutInt(g, caps & 0xFFFF, 2);
  // The character-set byte.
  g.push_back(8);
  PutInt(g, status, 2);
  // Upper 16 capability bits; with the lower half written above they rebuild caps.
  PutInt(g, caps >> 16, 2);
  // Auth-data length 21: the 8 + 12 nonce bytes plus the trailing NUL.
  g.push_back(21);
  // Ten reserved zero bytes.
  g.insert(g.end(), 10, 0);
  g.insert(g.end(), nonce.begin() + 8, nonce.end());
  // The NUL after the nonce, which ParseGreeting must strip.
  g.push_back(0);
  PutNulString(g, plugin);
  return g;
}

// An OK payload of head byte, affected rows, last insert id, status flags and warnings; head 0xFE
// turns it into the end-of-rows marker under DEPRECATE_EOF.
Bytes Ok(std::uint64_t affected = 0, std::uint16_t status = 0x0002, std::uint8_t head = 0) {
  Bytes p{head};
  PutLenencInt(p, affected);
  PutLenencInt(p, 0);
  PutInt(p, status, 2);
  PutInt(p, 0, 2);
  return p;
}

// A column definition: catalog, schema, table, original table, name and original name, then fixed
// fields.
Bytes ColumnDef(std::string_view name) {
  Bytes p;
  for (std::string_view s : {"def", "db", "t", "t"}) PutLenencString(p, s);
  PutLenencString(p, name);
  PutLenencString(p, name);
  // 0x0c = 12 bytes of fixed fields follow: 2 + 4 + 1 + 2 + 1 + 2.
  p.push_back(0x0c);
  PutInt(p, 45, 2);
  PutInt(p, 100, 4);
  p.push_back(0xfd);
  PutInt(p, 0, 2);
  p.push_back(0);
  PutInt(p, 0, 2);
  return p;
}

// The low word 0xF7FE has bit 0 clear; multi-statements is offered so tests can see the client
// decline it.
constexpr std::uint32_t kServerCaps = 0xF7FE | (kClientMultiResults | kClientPluginAuth |
                                                kClientPluginAuthLenencData | kClientDeprecateEof |
                                                kClientMultiStatements);

// seq 3 goes into the header and is advanced to 4; an empty payload still gets a header with
// length 0.
TEST(Framing, SmallPayloadOnePacket) {
  std::uint8_t seq = 3;
  Bytes out;
  AppendPackets(out, Text("abc"), seq);
  EXPECT_EQ(out, (Bytes{3, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(seq, 4);
  out.clear();
  AppendPackets(out, {}, seq);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 4}));
}

// For each size the splitter must emit full chunks then a shorter one, and the receiving channel
// must refuse a payload that large.
TEST(Framing, SplitsAtSixteenMebibytesAndRefusesSuchPacketsComingBack) {
  for (const std::size_t size : {kMaxPacketPayload, kMaxPacketPayload + 7, 2 * kMaxPacketPayload}) {
    Bytes payload(size);
    // A varying byte pattern, so chunks joined in the wrong order would show.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint8_t seq = 0;
    Bytes framed;
    AppendPackets(framed, payload, seq);
    // Exactly kMaxPacketPayload makes 2 packets (full, then empty), +7 makes 2, and twice the
    // limit makes 3.
    const std::size_t packets = size / kMaxPacketPayload + 1;  // a full chunk is always followed
    // Each packet adds its 4-byte header.
    EXPECT_EQ(framed.size(), size + 4 * packets);
    EXPECT_EQ(seq, packets);
    // The first chunk is full, so its 3-byte length starts with 0xFF, and its sequence byte is 0.
    EXPECT_EQ(framed[0], 0xFF);
    EXPECT_EQ(framed[3], 0);
    MemoryStream stream(framed);
    PacketChannel channel(stream);
    Bytes joined;
    // Joining the chunks would produce this payload, and the reader stops with an error instead.
    EXPECT_FALSE(channel.Receive(joined, platform::Deadline::In(1000)));
    EXPECT_STREQ(channel.error(), "packet too large");
  }
}

// The channel expects sequence 0 for the first reply, so a packet numbered 1 is refused.
TEST(Framing, SequenceOutOfOrderIsRefused) {
  MemoryStream stream(Packet(Text("x"), 1));
  PacketChannel channel(stream);
  Bytes p;
  EXPECT_FALSE(channel.Receive(p, platform::Deadline::In(1000)));
  EXPECT_STREQ(channel.error(), "packet out of order");
}

TEST(Wire, LenencIntegers) {
  // Each bound of the length-encoded forms: below 251 is one byte, up to 65535 a 0xFC prefix and 2
  // bytes, up to 16777215 a 0xFD prefix and 3 bytes, beyond that 0xFE and 8 bytes.
  for (const std::uint64_t v : {0ull, 250ull, 251ull, 65535ull, 65536ull, 16777215ull, 16777216ull,
                                0x1122334455667788ull}) {
    Bytes b;
    PutLenencInt(b, v);
    WireReader r(b);
    // A round trip with nothing left over shows writer and reader agree on each form's width.
    EXPECT_EQ(r.LenencInt(), v);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
  }
  // 0xFB is the NULL marker: LenencInt returns no value but the reader stays ok.
  Bytes null{0xFB};
  WireReader r(null);
  EXPECT_FALSE(r.LenencInt());
  EXPECT_TRUE(r.ok());
  // 0xFC promises two more bytes and only one follows, so the reader turns not ok.
  Bytes short_int{0xFC, 1};
  WireReader r2(short_int);
  r2.LenencInt();
  EXPECT_FALSE(r2.ok());
}

// The greeting's 8 + 12 nonce parts are joined into 20 bytes without the NUL that ends them.
TEST(Wire, GreetingStripsTheNoncesNul) {
  Greeting g;
  ASSERT_TRUE(ParseGreeting(GreetingBytes(kServerCaps), g));
  EXPECT_EQ(g.server_version, "10.11.6-MariaDB");
  EXPECT_EQ(g.connection_id, 42u);
  EXPECT_EQ(std::string(g.nonce.begin(), g.nonce.end()), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(g.auth_plugin, "mysql_native_password");
  EXPECT_EQ(g.capabilities, kServerCaps);
  // Protocol version 9 is refused, and so is a version string with no terminating NUL.
  EXPECT_FALSE(ParseGreeting(Bytes{9, 'x', 0}, g));
  EXPECT_FALSE(ParseGreeting(Bytes{10, 'x'}, g));
}

// Codes are little-endian: 0x15 0x04 is 0x0415 = 1045 and 0x10 0x04 is 0x0410 = 1040; the SQL
// state is read only after a '#'.
TEST(Wire, ErrorWithAndWithoutSqlState) {
  ServerError e;
  Bytes with{0xFF, 0x15, 0x04, '#', '2', '8', '0', '0', '0'};
  Add(with, Text("Access denied"));
  ASSERT_TRUE(ParseError(with, e));
  EXPECT_EQ(e.code, 1045);
  EXPECT_EQ(e.sql_state, "28000");
  EXPECT_EQ(e.message, "Access denied");
  Bytes without{0xFF, 0x10, 0x04};
  Add(without, Text("Too many connections"));
  ASSERT_TRUE(ParseError(without, e));
  EXPECT_EQ(e.code, 1040);
  EXPECT_EQ(e.sql_state, "");
  EXPECT_EQ(e.message, "Too many connections");
  // Without a state, the description shows just the number and the message.
  EXPECT_EQ(DescribeServerError(e), "ERROR 1040: Too many connections");
}

TEST(Wire, LoginResponseLayout) {
  // The client asks only for capabilities both sides have.
  const std::uint32_t caps = kClientWanted & kServerCaps;
  const Bytes scramble(20, 0xAB);
  const Bytes r = BuildLoginResponse(caps, "tamrix", scramble, "meet", "mysql_native_password");
  WireReader w(r);
  EXPECT_EQ(w.Int(4), caps);
  // Max packet size 16777216, that is 2^24.
  EXPECT_EQ(w.Int(4), 16777216u);
  // Collation byte 45, the value ScriptedServer's ReadLogin also checks.
  EXPECT_EQ(w.Int(1), 45u);
  // 23 reserved filler bytes.
  w.Bytes(23);
  EXPECT_EQ(w.NulString(), "tamrix");
  // The 20-byte scramble goes out length-encoded.
  EXPECT_EQ(w.LenencString().size(), 20u);
  EXPECT_EQ(w.NulString(), "meet");
  EXPECT_EQ(w.NulString(), "mysql_native_password");
  EXPECT_EQ(w.remaining(), 0u);
  // Offered by kServerCaps yet absent after the AND, so the client never asks for
  // multi-statements.
  EXPECT_EQ(caps & kClientMultiStatements, 0u);
  EXPECT_EQ(caps & kClientLongPassword, 0u);  // MariaDB leaves bit 0 clear: so do we
}

// Logs in over the memory stream (native password), then runs one query whose
// answer is `answer`.
struct Scripted {
  // Keeps the stream's output buffer reachable after conn owns the stream.
  std::shared_ptr<Bytes> written;
  Connection conn;
  bool Start(std::uint32_t caps, const Bytes& answer) {
    // The greeting is sequence 0 and the client's login response takes 1, so the server's OK is 2.
    Bytes in = Packet(GreetingBytes(caps), 0);
    Add(in, Packet(Ok(), 2));
    // answer follows the login and must be framed from sequence 1, since the query itself goes out
    // as 0.
    Add(in, answer);
    auto stream = std::make_unique<MemoryStream>(in);
    written = stream->out;
    ConnectParams p;
    p.user = "u";
    p.password = "pw";
    p.database = "db";
    // Login runs the handshake on a stream that is already open.
    return conn.Login(std::move(stream), p);
  }
};

// Two columns and two rows: row 1 is "PV_2026" and NULL, row 2 an empty string and 300 'z's, so
// NULL and empty are told apart and a length over 250 needs the 0xFC form.
Bytes ResultSetBytes(bool deprecate_eof) {
  // Sequence 1: the reply to a COM_QUERY sent as 0.
  std::uint8_t seq = 1;
  Bytes out;
  auto put = [&](const Bytes& p) { AppendPackets(out, p, seq); };
  Bytes count;
  PutLenencInt(count, 2);
  put(count);
  put(ColumnDef("Tables_in_db"));
  put(ColumnDef("x"));
  // Without DEPRECATE_EOF an EOF packet (0xFE, warnings, status) ends the column definitions.
  if (!deprecate_eof) put(Bytes{0xFE, 0, 0, 2, 0});
  Bytes row1;
  PutLenencString(row1, "PV_2026");
  // 0xFB in a row marks a NULL cell.
  row1.push_back(0xFB);
  put(row1);
  Bytes row2;
  PutLenencString(row2, "");
  PutLenencString(row2, std::string(300, 'z'));
  put(row2);
  if (deprecate_eof) {
    // With DEPRECATE_EOF the rows end in an OK headed 0xFE instead of an EOF.
    put(Ok(0, 0x0002, 0xFE));
  } else {
    put(Bytes{0xFE, 0, 0, 2, 0});
  }
  return out;
}

// Parameter: whether the server offers DEPRECATE_EOF.
class ResultSets : public ::testing::TestWithParam<bool> {};

TEST_P(ResultSets, RowsNullAndEmptyApart) {
  const bool deprecate_eof = GetParam();
  Scripted s;
  // Clearing the flag from the offer forces the classic EOF layout.
  const std::uint32_t caps = deprecate_eof ? kServerCaps : (kServerCaps & ~kClientDeprecateEof);
  ASSERT_TRUE(s.Start(caps, ResultSetBytes(deprecate_eof))) << s.conn.error();
  // The negotiated flag follows the offer, so the client reads the layout the server used.
  EXPECT_EQ((s.conn.capabilities() & kClientDeprecateEof) != 0, deprecate_eof);
  const QueryResult q = s.conn.Query("SHOW TABLES");
  ASSERT_TRUE(q.ok) << s.conn.error();
  ASSERT_EQ(q.result.columns.size(), 2u);
  EXPECT_EQ(q.result.columns[0], "Tables_in_db");
  ASSERT_EQ(q.result.rows.size(), 2u);
  EXPECT_EQ(q.result.rows[0][0], "PV_2026");
  // A NULL cell is an empty optional, unlike the empty string in row 2.
  EXPECT_FALSE(q.result.rows[0][1].has_value());
  ASSERT_TRUE(q.result.rows[1][0].has_value());
  EXPECT_EQ(*q.result.rows[1][0], "");
  EXPECT_EQ(q.result.rows[1][1], std::string(300, 'z'));
  // A complete result leaves the connection usable.
  EXPECT_TRUE(s.conn.connected());
}

INSTANTIATE_TEST_SUITE_P(DeprecateEof, ResultSets, ::testing::Bool());

TEST(Query, SendsComQueryWithSequenceZero) {
  Scripted s;
  // Ok(3) reports three affected rows.
  ASSERT_TRUE(s.Start(kServerCaps, Packet(Ok(3), 1)));
  const std::size_t before = s.written->size();
  const QueryResult q = s.conn.Query("UPDATE t SET a=1");
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.info.affected_rows, 3u);
  const Bytes sent(s.written->begin() + static_cast<std::ptrdiff_t>(before), s.written->end());
  // Length 17 = one command byte plus the 16 characters of the SQL; the sequence byte is 0 because
  // each command starts a new exchange.
  Bytes expected{17, 0, 0, 0, kComQuery};
  Add(expected, Text("UPDATE t SET a=1"));
  EXPECT_EQ(sent, expected);
}

TEST(Query, ServerErrorKeepsTheConnection) {
  // 0x7A 0x04 is 1146 little-endian, with SQL state 42S02.
  Bytes err{0xFF, 0x7A, 0x04, '#', '4', '2', 'S', '0', '2'};
  Add(err, Text("Table 'db.x' doesn't exist"));
  Scripted s;
  ASSERT_TRUE(s.Start(kServerCaps, Packet(err, 1)));
  const QueryResult q = s.conn.Query("SELECT * FROM x");
  EXPECT_FALSE(q.ok);
  EXPECT_TRUE(q.server_error);
  EXPECT_EQ(q.error.code, 1146);
  EXPECT_EQ(q.error.sql_state, "42S02");
  // A server-side error is still an answer, so the link stays up.
  EXPECT_TRUE(s.conn.connected());
}

TEST(Query, NoAnswerClosesTheConnection) {
  Scripted s;
  // No bytes follow the login, so the read for the reply fails.
  ASSERT_TRUE(s.Start(kServerCaps, {}));
  const QueryResult q = s.conn.Query("SELECT 1");
  EXPECT_FALSE(q.ok);
  // A failed read is not a server error.
  EXPECT_FALSE(q.server_error);
  EXPECT_FALSE(s.conn.connected());
  // Once disconnected, later queries fail as well.
  EXPECT_FALSE(s.conn.Query("SELECT 1").ok);
}

TEST(Query, NoBackslashEscapesFollowsTheServerStatus) {
  Scripted s;
  // 0x0202 adds the 0x0200 status bit to the 0x0002 sent at login.
  ASSERT_TRUE(s.Start(kServerCaps, Packet(Ok(0, 0x0202), 1)));
  EXPECT_FALSE(s.conn.no_backslash_escapes());
  ASSERT_TRUE(s.conn.Query("SET sql_mode='NO_BACKSLASH_ESCAPES'").ok);
  // The flag is taken from the OK's status, not from the SQL text.
  EXPECT_TRUE(s.conn.no_backslash_escapes());
}

// A server that answers the connect with an ERR packet instead of a greeting.
TEST(Login, ErrInsteadOfGreeting) {
  Bytes err{0xFF, 0x10, 0x04};
  Add(err, Text("Too many connections"));
  auto stream = std::make_unique<MemoryStream>(Packet(err, 0));
  Connection c;
  ConnectParams p;
  // A password is set so the exact match below also shows it does not reach the error text.
  p.password = "hidden-secret";
  EXPECT_FALSE(c.Login(std::move(stream), p));
  // The message is DescribeServerError's form of the ERR.
  EXPECT_EQ(c.error(), "ERROR 1040: Too many connections");
}

TEST(Escape, WithBackslashes) {
  std::string sql;
  // The 10-character literal is built with an explicit length and the NUL is appended on its own,
  // so each special byte reaches AppendQuoted; false selects backslash escaping.
  AppendQuoted(sql, std::string("a'b\"c\\d\n\r\x1a", 10) + std::string(1, '\0') + "; -- #", false);
  // Quote, double quote, backslash, newline, return, 0x1a and NUL each get a backslash form, while
  // ';', '--' and '#' stay as they are inside the quotes.
  EXPECT_EQ(sql, "'a\\'b\\\"c\\\\d\\n\\r\\Z\\0; -- #'");
}

TEST(Escape, NoBackslashEscapesOnlyDoublesQuotes) {
  std::string sql;
  // With true, a quote is doubled and a backslash is copied as is.
  AppendQuoted(sql, "a'b\\c'", true);
  EXPECT_EQ(sql, "'a''b\\c'''");
}

// The cases cover letters, digits, '_' and '$', the length bound, and characters that would need
// quoting.
TEST(Identifier, PlainNamesOnly) {
  EXPECT_TRUE(IsPlainIdentifier("PV_2026"));
  EXPECT_TRUE(IsPlainIdentifier("a$b"));
  // 64 characters are accepted; 65 are refused.
  EXPECT_TRUE(IsPlainIdentifier(std::string(64, 'x')));
  EXPECT_FALSE(IsPlainIdentifier(std::string(65, 'x')));
  EXPECT_FALSE(IsPlainIdentifier(""));
  // A name of digits only is refused.
  EXPECT_FALSE(IsPlainIdentifier("2026"));
  EXPECT_FALSE(IsPlainIdentifier("PV 2026"));
  EXPECT_FALSE(IsPlainIdentifier("x;DROP"));
  EXPECT_FALSE(IsPlainIdentifier("x`y"));
  // Non-ASCII bytes are refused even when they form valid UTF-8.
  EXPECT_FALSE(IsPlainIdentifier("\xc3\xa9t\xc3\xa9"));
}

}  // namespace
}  // namespace tamrix::mysql
