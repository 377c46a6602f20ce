/*
 * Provides the Linux SerialPort. OpenExclusive opens a tty without blocking and keeps it for this
 * process with flock and TIOCEXCL. SetMode applies SetLine over the current termios, and Read
 * waits in poll, so a call returns within its timeout. Open and SerialProblem share OpenExclusive:
 * its errno becomes a short error in Open and advice for the user in SerialProblem. QuietThread
 * blocks signals for the calling thread.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "host/bridge/posix_line.h"
#include "host/bridge/serial_port.h"

namespace tamrix::host::bridge {

namespace {

std::string Why(int error) {
  return std::strerror(error);
}

class PosixSerial final : public SerialPort {
 public:
  explicit PosixSerial(int fd) : fd_(fd) {}
  ~PosixSerial() override { ::close(fd_); }
  PosixSerial(const PosixSerial&) = delete;
  PosixSerial& operator=(const PosixSerial&) = delete;

  // Starts from the current termios, so fields SetLine does not touch keep their values.
  bool SetMode(const SerialMode& mode, std::string& error) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
      error = errno == ENOTTY ? "no serial device" : Why(errno);
      return false;
    }
    if (!SetLine(t, mode)) {
      error = "the speed " + std::to_string(mode.baud) + " is not supported";
      return false;
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
      error = Why(errno);
      return false;
    }
    // What came in the old mode is no text in the new one.
    ::tcflush(fd_, TCIFLUSH);
    return true;
  }

  SerialRead Read(std::uint8_t* data, std::size_t size, int timeout_ms) override {
    SerialRead r;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      // An interrupted poll returns the default result, kTimeout, so the caller simply reads
      // again.
      if (errno == EINTR) return r;
      r.status = SerialStatus::kGone;
      r.failure = Why(errno);
      return r;
    }
    if (ready == 0) return r;
    const ssize_t n = ::read(fd_, data, size);
    if (n > 0) {
      r.status = SerialStatus::kData;
      r.bytes = static_cast<std::size_t>(n);
      return r;
    }
    // EAGAIN or EINTR after a ready poll counts as a timeout, not as a lost device.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return r;
    // Readable with nothing to read, or EIO: the line hung up (a USB adapter
    // unplugged, a pseudo-terminal's other side closed).
    r.status = SerialStatus::kGone;
    r.failure = n == 0 || errno == EIO ? "hang-up" : Why(errno);
    return r;
  }

 private:
  int fd_;
};

// The device's group by name ("dialout"), for the message to the user.
std::string GroupOf(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return "dialout";
  const group* g = ::getgrgid(st.st_gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid);
}

std::string UserName() {
  // The literal "$USER" is left for the user's shell to expand when no name is found.
  const passwd* p = ::getpwuid(::geteuid());
  return p != nullptr ? std::string(p->pw_name) : "$USER";
}

// Opens `device` for us alone: TIOCEXCL keeps other (unprivileged) openers
// out, the lock other readers that take one. -1 with `error` set.
int OpenExclusive(const std::string& device, int& error) {
  // O_NONBLOCK keeps open from waiting for modem lines, and O_NOCTTY keeps the tty from becoming
  // the process's controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  termios t{};
  // A file that is no terminal fails here and is reported as ENOTTY, whatever errno says.
  if (::tcgetattr(fd, &t) != 0) {
    error = ENOTTY;
    ::close(fd);
    return -1;
  }
  // Non-blocking, so a lock that another process holds fails at once, and that failure is reported
  // as EBUSY.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = EBUSY;
    ::close(fd);
    return -1;
  }
  ::ioctl(fd, TIOCEXCL);
  return fd;
}

}  // namespace

// When SetMode fails, `port` goes out of scope and its destructor closes the fd.
std::unique_ptr<SerialPort> SerialPort::Open(const std::string& device, const SerialMode& mode,
                                             std::string& error) {
  int why = 0;
  const int fd = OpenExclusive(device, why);
  if (fd < 0) {
    error = why == ENOTTY  ? "no serial device"
            : why == EBUSY ? "in use by another program"
                           : Why(why);
    return nullptr;
  }
  auto port = std::make_unique<PosixSerial>(fd);
  if (!port->SetMode(mode, error)) return nullptr;
  return port;
}

// Opens and closes the device at once; the errno from OpenExclusive picks the advice.
std::string SerialProblem(const std::string& device) {
  int why = 0;
  const int fd = OpenExclusive(device, why);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  const std::string what = "serial device " + device;
  switch (why) {
    case ENOENT:
      return what +
             " does not exist: is the P1 cable plugged in? (its stable name: ls "
             "/dev/serial/by-id/)";
    case EACCES:
    case EPERM:
      return what + " cannot be opened (" + Why(why) + "): add the user to the " + GroupOf(device) +
             " group (sudo usermod -aG " + GroupOf(device) + " " + UserName() +
             ", then log in again)";
    case EBUSY:
      return what + " cannot be opened: in use by another program (a running tamrix-host?)";
    case ENOTTY:
      return what + " is no serial device";
    default:
      return what + " cannot be opened: " + Why(why);
  }
}

// SIGKILL and SIGSTOP cannot be blocked; every other signal goes to the threads that do not block
// it.
void QuietThread() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace tamrix::host::bridge
