#include "host/bridge/posix_line.h"

namespace tamrix::host::bridge {

namespace {
bool Speed(long baud, speed_t& out) noexcept {
  struct Entry {
    long baud;
    speed_t speed;
  };
  static constexpr Entry kTable[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                                     {9600, B9600},   {19200, B19200},   {38400, B38400},
                                     {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const Entry& e : kTable) {
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  }
  return false;
}
}  // namespace

bool SetLine(termios& t, const SerialMode& mode) noexcept {
  speed_t speed{};
  if (!Speed(mode.baud, speed)) return false;
  // Nothing on input is translated or stripped: no CR/NL mapping, no
  // stripping of the eighth bit, no flow control, no break or parity marks.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[mode.data_bits < 5 || mode.data_bits > 8 ? 3 : mode.data_bits - 5];
  if (mode.parity != 'N') t.c_cflag |= PARENB;
  if (mode.parity == 'O') t.c_cflag |= PARODD;
  if (mode.stop_bits == 2) t.c_cflag |= CSTOPB;
  // Ours alone (not the controlling terminal's line), and a P1 cable has no
  // modem lines to wait for.
  t.c_cflag |= CREAD | CLOCAL;
  // A read returns what has come, at once; the bridge waits in poll().
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return true;
}

}  // namespace tamrix::host::bridge
