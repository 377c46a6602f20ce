/*
 * POSIX side of the host's system helpers. It installs stop handlers for SIGINT, SIGTERM and
 * SIGHUP that call one stored callback, and it blocks those signals for a scope through
 * SignalHold. It also finds the executable's folder and queries the terminal. When run as root, it
 * hands a written file to the owner of its folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "host/system.h"

namespace tamrix::host {

namespace {

// The callback run by the signal handler. It runs in signal context, so it must do only
// async-signal-safe work.
void (*g_on_stop)() noexcept = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_on_stop != nullptr) g_on_stop();
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void InstallStopHandlers(void (*on_stop)() noexcept) {
  g_on_stop = on_stop;
  // sa_flags is zero, so SA_RESTART is not set and a blocking call interrupted by a stop signal
  // returns with EINTR.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal or a service manager's reload: stop as cleanly as on SIGTERM.
  sigaction(SIGHUP, &sa, nullptr);
}

// SignalHold keeps the old mask in raw bytes saved_. The build fails if sigset_t outgrows 128
// bytes or 8-byte alignment.
static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

// Blocks the stop signals for this thread only. The destructor restores the saved mask, and a
// signal that arrived meanwhile is delivered then.
SignalHold::SignalHold() noexcept {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

SignalHold::~SignalHold() {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

std::string ExecutableFolder() {
  char buffer[4096];
  // readlink writes no terminator and may fail. One byte is kept spare, and a result of n <= 0
  // gives an empty path and so the folder ".".
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  const std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string_view PluginSuffix() noexcept {
  return ".so";
}

bool StdoutIsTerminal() noexcept {
  return ::isatty(STDOUT_FILENO) != 0;
}

bool TerminalSize(std::FILE* out, int& columns, int& rows) noexcept {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
    return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

bool CanShowSetupForm() noexcept {
  // The plug-ins open the controlling terminal, whatever the standard streams are.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = ::isatty(fd) != 0;
  ::close(fd);
  return tty;
}

void SetEnvironment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

// Acts only when running as root. A regular file whose folder belongs to a user other than root is
// chowned to that folder's owner and group. For example, /home/u/log.csv written by root becomes
// u's.
void GiveToFolderOwner(const std::string& path) noexcept {
  if (::geteuid() != 0) return;
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat dir = {};
  struct stat file = {};
  // lstat together with S_ISREG skips symbolic links, so lchown never changes a link or its
  // target.
  if (::stat(folder.c_str(), &dir) != 0 || ::lstat(path.c_str(), &file) != 0) return;
  if (!S_ISREG(file.st_mode) || dir.st_uid == 0 || file.st_uid == dir.st_uid) return;
  if (::lchown(path.c_str(), dir.st_uid, dir.st_gid) != 0) return;  // it stays root's
}

// True only if the file exists and its others-read bit is set.
bool OthersMayRead(const std::string& path) noexcept {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

}  // namespace tamrix::host
