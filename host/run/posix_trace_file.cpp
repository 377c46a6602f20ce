#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/run/trace_file.h"

namespace tamrix::host {

namespace {

// A folder that only this user can write to (as $XDG_RUNTIME_DIR must be).
bool PrivateFolder(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// mkdtemp and mkstemps take their template as a writable C string.
std::vector<char> Template(const std::string& text) {
  return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Create(std::string& error) {
  std::string folder;
  std::string made;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); PrivateFolder(runtime)) {
    folder = runtime;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    auto name =
        Template(std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tamrix-XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) {  // mode 0700
      error = std::string(name.data()) +
              ": cannot make a folder for the trace: " + std::strerror(errno);
      return nullptr;
    }
    folder = made = name.data();
  }
  // mkstemps creates with O_EXCL, mode 0600: never through a link, never a file
  // that was there.
  auto name = Template(folder + "/tamrix-trace-XXXXXX.log");
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    error = std::string(name.data()) + ": cannot be created: " + std::strerror(errno);
    if (!made.empty()) ::rmdir(made.c_str());
    return nullptr;
  }
  ::close(fd);
  return std::unique_ptr<TraceFile>(new TraceFile(name.data(), made));
}

TraceFile::~TraceFile() {
  ::unlink(path_.c_str());
  try {  // the older half, once the file grew past its bound
    ::unlink((path_ + ".1").c_str());
  } catch (...) {
  }
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

}  // namespace tamrix::host
