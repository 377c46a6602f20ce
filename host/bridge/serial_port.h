// A serial device opened raw for reading: a P1 cable's USB adapter on Linux
// (termios, posix_serial.cpp), a COM port on Windows (the Win32 serial API,
// win32_serial.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/bridge/serial_mode.h"

namespace tamrix::host::bridge {

enum class SerialStatus {
  kData,     ///< `bytes` (at least one) came
  kTimeout,  ///< nothing came in time
  kGone,     ///< the device went away (unplugged, hang-up) or failed: close it
};

struct SerialRead {
  SerialStatus status = SerialStatus::kTimeout;
  std::size_t bytes = 0;
  std::string failure;  ///< for kGone
};

class SerialPort {
 public:
  /// Opens `device` ("/dev/ttyUSB0", a link to it, "COM3") in `mode`; null
  /// with `error` set ("No such file or directory") when it cannot.
  static std::unique_ptr<SerialPort> Open(const std::string& device, const SerialMode& mode,
                                          std::string& error);
  virtual ~SerialPort() = default;
  /// Sets another mode on the open device; false with `error` set.
  virtual bool SetMode(const SerialMode& mode, std::string& error) = 0;
  /// Waits at most `timeout_ms` for bytes and takes what has come.
  virtual SerialRead Read(std::uint8_t* data, std::size_t size, int timeout_ms) = 0;
};

/// Why `device` cannot be opened, with what to do about it (a device that
/// does not exist, one the user may not open, one another program holds);
/// "" when it can. Opens and closes it, nothing more.
std::string SerialProblem(const std::string& device);

/// Keeps this thread out of the process's signal handling (the bridge's
/// thread: stop requests belong to the runner's thread). No-op on Windows.
void QuietThread() noexcept;

}  // namespace tamrix::host::bridge
