// Winsock first: windows.h would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "core/platform/resolve.h"

namespace tamrix::platform::detail {
namespace {

// GetAddrInfoExW with an OVERLAPPED (Windows 8 and later) resolves in the
// background, so the wait can end at our deadline. Looked up at run time: a
// DLL that imported it would not load at all on an older Windows, which then
// resolves with the plain, blocking getaddrinfo.
using GetAddrInfoExWFn = INT(WSAAPI*)(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*,
                                      PADDRINFOEXW*, timeval*, LPOVERLAPPED, PVOID, LPHANDLE);
using CancelFn = INT(WSAAPI*)(LPHANDLE);
using ResultFn = INT(WSAAPI*)(LPOVERLAPPED);
using FreeFn = void(WSAAPI*)(PADDRINFOEXW);

struct Api {
  GetAddrInfoExWFn get = nullptr;
  CancelFn cancel = nullptr;
  ResultFn result = nullptr;
  FreeFn free = nullptr;
  Api() noexcept {
    HMODULE ws2 = ::GetModuleHandleA("ws2_32.dll");
    if (ws2 == nullptr) return;
    get = reinterpret_cast<GetAddrInfoExWFn>(
        reinterpret_cast<void*>(::GetProcAddress(ws2, "GetAddrInfoExW")));
    cancel = reinterpret_cast<CancelFn>(
        reinterpret_cast<void*>(::GetProcAddress(ws2, "GetAddrInfoExCancel")));
    result = reinterpret_cast<ResultFn>(
        reinterpret_cast<void*>(::GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
    free =
        reinterpret_cast<FreeFn>(reinterpret_cast<void*>(::GetProcAddress(ws2, "FreeAddrInfoExW")));
  }
  bool complete() const noexcept { return get && cancel && result && free; }
};

const Api& Functions() noexcept {
  static const Api api;
  return api;
}

void Add(const sockaddr* sa, std::size_t len, int family, std::vector<SocketAddress>& out) {
  if ((family != AF_INET && family != AF_INET6) || len > sizeof(SocketAddress::bytes)) return;
  SocketAddress s;
  std::memcpy(s.bytes, sa, len);
  s.length = static_cast<int>(len);
  s.family = family;
  out.push_back(s);
}

ResolveResult Blocking(const char* host, std::uint16_t port, std::vector<SocketAddress>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list) != 0)
    return ResolveResult::kNotFound;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
    Add(a->ai_addr, a->ai_addrlen, a->ai_family, out);
  ::freeaddrinfo(list);
  return out.empty() ? ResolveResult::kNotFound : ResolveResult::kOk;
}

/// One background lookup. Kept alive, and never freed, when the resolver
/// does not confirm a cancel: it may still write into it.
struct Lookup {
  OVERLAPPED overlapped{};
  PADDRINFOEXW result = nullptr;
  HANDLE cancel = nullptr;
  std::wstring name, service;
};

}  // namespace

ResolveResult Resolve(const char* host, std::uint16_t port, Deadline deadline,
                      std::vector<SocketAddress>& out) noexcept {
  try {
    const Api& api = Functions();
    if (!api.complete()) return Blocking(host, port, out);
    // Host texts are in the ANSI code page.
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, host, -1, nullptr, 0);
    if (wide <= 0) return ResolveResult::kNotFound;
    auto* lookup = new Lookup;
    lookup->name.resize(static_cast<std::size_t>(wide));
    ::MultiByteToWideChar(CP_ACP, 0, host, -1, lookup->name.data(), wide);
    lookup->service = std::to_wstring(port);
    lookup->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (lookup->overlapped.hEvent == nullptr) {
      delete lookup;
      return Blocking(host, port, out);
    }
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const INT rc = api.get(lookup->name.c_str(), lookup->service.c_str(), NS_DNS, nullptr, &hints,
                           &lookup->result, nullptr, &lookup->overlapped, nullptr, &lookup->cancel);
    INT error = rc;
    if (rc == WSA_IO_PENDING) {
      const int ms = deadline.remaining_ms();
      if (::WaitForSingleObject(lookup->overlapped.hEvent, static_cast<DWORD>(ms)) !=
          WAIT_OBJECT_0) {
        api.cancel(&lookup->cancel);
        // The completion still comes after a cancel; only then may the lookup go.
        if (::WaitForSingleObject(lookup->overlapped.hEvent, 1000) == WAIT_OBJECT_0) {
          if (lookup->result != nullptr) api.free(lookup->result);
          ::CloseHandle(lookup->overlapped.hEvent);
          delete lookup;
        }
        return ResolveResult::kTimedOut;
      }
      error = api.result(&lookup->overlapped);
    } else if (rc == WSAEINVAL || rc == WSAEOPNOTSUPP || rc == WSAVERNOTSUPPORTED) {
      // No background lookup here (a system that refuses the OVERLAPPED): the plain way.
      ::CloseHandle(lookup->overlapped.hEvent);
      delete lookup;
      return Blocking(host, port, out);
    }
    if (error == NO_ERROR) {
      // mingw declares ai_next with another spelling of the same struct.
      for (const ADDRINFOEXW* a = lookup->result; a != nullptr;
           a = reinterpret_cast<const ADDRINFOEXW*>(a->ai_next)) {
        Add(a->ai_addr, a->ai_addrlen, a->ai_family, out);
      }
    }
    if (lookup->result != nullptr) api.free(lookup->result);
    ::CloseHandle(lookup->overlapped.hEvent);
    delete lookup;
    return out.empty() ? ResolveResult::kNotFound : ResolveResult::kOk;
  } catch (...) {
    return ResolveResult::kNotFound;
  }
}

bool Ipv4Bytes(const SocketAddress& address, std::uint8_t out[4]) noexcept {
  if (address.family != AF_INET || address.length < static_cast<int>(sizeof(sockaddr_in))) {
    return false;
  }
  sockaddr_in sa{};
  std::memcpy(&sa, address.bytes, sizeof sa);
  std::memcpy(out, &sa.sin_addr, 4);
  return true;
}

}  // namespace tamrix::platform::detail
