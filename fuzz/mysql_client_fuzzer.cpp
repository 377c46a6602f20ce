// Fuzz target for the MySQL client: the input is everything a server sends,
// from its greeting on (login, auth switch, public key, OK/ERR, result sets),
// played to the client's state machine and then to the measurement log's
// statements. Whatever arrives must end in order, without a fault.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "core/log/log.h"
#include "core/mysql/client.h"
#include "inverter/layout.h"

namespace {

/// The server's bytes in memory; what the client sends is dropped.
class ServerBytes final : public tamrix::mysql::ByteStream {
 public:
  explicit ServerBytes(std::span<const std::uint8_t> data) : data_(data) {}
  bool Write(std::span<const std::uint8_t>, int) override { return true; }
  bool Read(std::uint8_t* out, std::size_t size, int) override {
    if (data_.size() < size) return false;  // the server closed
    std::memcpy(out, data_.data(), size);
    data_ = data_.subspan(size);
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrix;
  mysql::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = "3306";
  params.user = "tamrix";
  params.password = "pw";
  params.database = "meet";
  params.connect_timeout_ms = 5000;
  params.read_timeout_ms = 5000;
  mysql::Connection conn;
  if (!conn.Login(std::make_unique<ServerBytes>(std::span(data, size)), params)) return 0;

  log::LogSettings settings;
  settings.SqlServer.Assign("127.0.0.1");
  settings.SqlPort.Assign("3306");
  settings.SqlUser.Assign("tamrix");
  settings.SqlDatabase.Assign("meet");
  settings.TableName.Assign("PV_2026");
  settings.SensorId.Assign("7");
  settings.Interval.Assign("24");
  static constexpr std::array<std::string_view, 8> kValues = {"21.5", "3.25",  "312.4",   "5.1",
                                                              "1580", "231.7", "12345.6", "8760"};
  const auto status =
      log::WriteOverConnection(conn, settings, {inverter::kLogLayout, 5000}, kValues, '.');
  // Nothing over a connection that is already there can lack its setup.
  if (status == block::LogOutcome::kNoSetup) __builtin_trap();
  conn.Quit();
  return 0;
}
