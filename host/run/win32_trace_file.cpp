#include <windows.h>

#include "host/run/trace_file.h"

namespace tamrix::host {

std::unique_ptr<TraceFile> TraceFile::Create(std::string& error) {
  char folder[MAX_PATH];
  const DWORD n = ::GetTempPathA(MAX_PATH, folder);
  if (n == 0 || n >= MAX_PATH) {
    error = "no temporary folder for the trace";
    return nullptr;
  }
  // GetTempFileName makes a new file under a name that is free, never one
  // that is there (a link included).
  char path[MAX_PATH];
  if (::GetTempFileNameA(folder, "trx", 0, path) == 0) {
    error = std::string(folder) + ": cannot create the trace file (error " +
            std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  return std::unique_ptr<TraceFile>(new TraceFile(path, ""));
}

TraceFile::~TraceFile() {
  ::DeleteFileA(path_.c_str());
  try {  // the older half, once the file grew past its bound
    ::DeleteFileA((path_ + ".1").c_str());
  } catch (...) {
  }
}

}  // namespace tamrix::host
