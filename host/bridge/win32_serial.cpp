#include <windows.h>

#include "host/bridge/serial_port.h"
#include "host/win32_error.h"

namespace tamrix::host::bridge {

namespace {

// "COM3" as the file name CreateFile takes (COM10 and above need the prefix).
std::string DevicePath(const std::string& device) {
  return device.rfind("\\\\", 0) == 0 ? device : "\\\\.\\" + device;
}

// A serial mode as the DCB's fields: raw, no flow control, no character
// replaced or dropped, errors do not stop reading.
void SetDcb(DCB& d, const SerialMode& mode) noexcept {
  d.BaudRate = static_cast<DWORD>(mode.baud);
  d.ByteSize = static_cast<BYTE>(mode.data_bits);
  d.Parity = mode.parity == 'E' ? EVENPARITY : mode.parity == 'O' ? ODDPARITY : NOPARITY;
  d.StopBits = mode.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  d.fBinary = TRUE;
  d.fParity = FALSE;
  d.fOutxCtsFlow = FALSE;
  d.fOutxDsrFlow = FALSE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fDsrSensitivity = FALSE;
  d.fOutX = FALSE;
  d.fInX = FALSE;
  d.fErrorChar = FALSE;
  d.fNull = FALSE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.fAbortOnError = FALSE;
}

class Win32Serial final : public SerialPort {
 public:
  explicit Win32Serial(HANDLE h) : h_(h) {}
  ~Win32Serial() override { ::CloseHandle(h_); }
  Win32Serial(const Win32Serial&) = delete;
  Win32Serial& operator=(const Win32Serial&) = delete;

  bool SetMode(const SerialMode& mode, std::string& error) override {
    DCB d{};
    d.DCBlength = sizeof d;
    if (!::GetCommState(h_, &d)) {
      error = SystemMessage(::GetLastError());
      return false;
    }
    SetDcb(d, mode);
    if (!::SetCommState(h_, &d)) {
      error = SystemMessage(::GetLastError());
      return false;
    }
    ::PurgeComm(h_, PURGE_RXCLEAR);
    return true;
  }

  SerialRead Read(std::uint8_t* data, std::size_t size, int timeout_ms) override {
    SerialRead r;
    if (timeout_ms != timeout_ms_) {
      // Returns at once with what has come, or with the first byte that comes
      // within the time-out.
      COMMTIMEOUTS t{};
      t.ReadIntervalTimeout = MAXDWORD;
      t.ReadTotalTimeoutMultiplier = MAXDWORD;
      t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 1);
      if (!::SetCommTimeouts(h_, &t)) return Gone(r);
      timeout_ms_ = timeout_ms;
    }
    DWORD got = 0;
    if (!::ReadFile(h_, data, static_cast<DWORD>(size), &got, nullptr)) return Gone(r);
    if (got > 0) {
      r.status = SerialStatus::kData;
      r.bytes = got;
    } else if (LineGone(r.failure)) {
      r.status = SerialStatus::kGone;
    }
    return r;
  }

 private:
  SerialRead& Gone(SerialRead& r) {
    r.status = SerialStatus::kGone;
    r.failure = SystemMessage(::GetLastError());
    return r;
  }

  // A silent port may have gone: reads on the handle of an unplugged USB
  // adapter (or, under wine, of a line that hung up) may just time out, but
  // its state can no longer be read. Asked at most once a second.
  bool LineGone(std::string& failure) {
    const ULONGLONG now = ::GetTickCount64();
    if (now - checked_ < 1000) return false;
    checked_ = now;
    DCB d{};
    d.DCBlength = sizeof d;
    if (::GetCommState(h_, &d)) return false;
    failure = SystemMessage(::GetLastError());
    return true;
  }

  HANDLE h_;
  int timeout_ms_ = -1;
  ULONGLONG checked_ = 0;
};

HANDLE OpenHandle(const std::string& device) {
  return ::CreateFileA(DevicePath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& device, const SerialMode& mode,
                                             std::string& error) {
  const HANDLE h = OpenHandle(device);
  if (h == INVALID_HANDLE_VALUE) {
    error = SystemMessage(::GetLastError());
    return nullptr;
  }
  auto port = std::make_unique<Win32Serial>(h);
  if (!port->SetMode(mode, error)) return nullptr;
  return port;
}

std::string SerialProblem(const std::string& device) {
  const HANDLE h = OpenHandle(device);
  if (h != INVALID_HANDLE_VALUE) {
    DCB d{};
    d.DCBlength = sizeof d;
    const bool serial = ::GetCommState(h, &d) != 0;
    ::CloseHandle(h);
    return serial ? "" : "serial device " + device + " is no serial port";
  }
  const DWORD why = ::GetLastError();
  const std::string what = "serial device " + device;
  if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND)
    return what +
           " does not exist: is the P1 cable plugged in? (Device Manager, \"Ports (COM & "
           "LPT)\", shows its COM number)";
  if (why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION)
    return what + " cannot be opened: in use by another program";
  return what + " cannot be opened: " + SystemMessage(why);
}

void QuietThread() noexcept {}

}  // namespace tamrix::host::bridge
