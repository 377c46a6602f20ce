/*
 * Resolves host names with glibc's getaddrinfo_a, waiting with gai_suspend until the caller's
 * deadline, and copies each IPv4 or IPv6 result into a SocketAddress. Each lookup owns a heap
 * Request whose strings and hints must outlive the resolver's use of its gaicb. A lookup that
 * cannot be cancelled is parked in g_abandoned under g_mutex. A later Resolve frees it once
 * gai_error reports that it has finished. Ipv4Bytes takes the four address bytes out of a stored
 * sockaddr_in.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/platform/resolve.h"

namespace tamrix::platform::detail {
namespace {

// getaddrinfo_a: the system's resolver (hosts file, DNS, mDNS as configured)
// without blocking past our deadline.
struct Request {
  // cb points into host, service and hints, so all of them live and die together in one
  // allocation.
  gaicb cb{};
  addrinfo hints{};
  std::string host, service;
};

// A lookup that could not be cancelled still writes into its request: it is
// kept here and freed once the resolver is done with it.
std::mutex g_mutex;
std::vector<Request*> g_abandoned;

void Free(Request* r) noexcept {
  if (r->cb.ar_result != nullptr) ::freeaddrinfo(r->cb.ar_result);
  delete r;
}

// After an erase, i is not advanced, because the next entry has moved into slot i.
void FreeFinished() noexcept {
  const std::lock_guard<std::mutex> lock(g_mutex);
  for (std::size_t i = 0; i < g_abandoned.size();) {
    if (::gai_error(&g_abandoned[i]->cb) != EAI_INPROGRESS) {
      Free(g_abandoned[i]);
      g_abandoned.erase(g_abandoned.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

ResolveResult Resolve(const char* host, std::uint16_t port, Deadline deadline,
                      std::vector<SocketAddress>& out) noexcept {
  try {
    FreeFinished();
    auto* r = new Request;
    r->host = host;
    // The port goes in as decimal text, so 8080 becomes "8080", and AI_NUMERICSERV keeps the
    // resolver from looking it up as a service name.
    r->service = std::to_string(port);
    // AF_UNSPEC asks for both families; the socket type limits results to stream addresses.
    r->hints.ai_family = AF_UNSPEC;
    r->hints.ai_socktype = SOCK_STREAM;
    r->hints.ai_flags = AI_NUMERICSERV;
    r->cb.ar_name = r->host.c_str();
    r->cb.ar_service = r->service.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
      delete r;
      return ResolveResult::kNotFound;
    }
    // gai_suspend returns when the request completes, when the remaining time runs out, or early
    // on a signal, so the state is checked again on every pass.
    while (::gai_error(&r->cb) == EAI_INPROGRESS) {
      if (deadline.expired()) {
        // EAI_NOTCANCELED means the resolver is still using the request, so its memory must stay
        // alive. Otherwise it was cancelled or already done and can be freed now.
        if (::gai_cancel(&r->cb) == EAI_NOTCANCELED) {
          const std::lock_guard<std::mutex> lock(g_mutex);
          g_abandoned.push_back(r);
        } else {
          Free(r);
        }
        return ResolveResult::kTimedOut;
      }
      const int ms = deadline.remaining_ms();
      const timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
      ::gai_suspend(list, 1, &wait);
    }
    if (::gai_error(&r->cb) != 0) {
      Free(r);
      return ResolveResult::kNotFound;
    }
    for (const addrinfo* a = r->cb.ar_result; a != nullptr; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
          a->ai_addrlen > sizeof(SocketAddress::bytes)) {
        continue;
      }
      SocketAddress s;
      std::memcpy(s.bytes, a->ai_addr, a->ai_addrlen);
      s.length = static_cast<int>(a->ai_addrlen);
      s.family = a->ai_family;
      out.push_back(s);
    }
    Free(r);
    // If every result was filtered out, the name counts as not found.
    return out.empty() ? ResolveResult::kNotFound : ResolveResult::kOk;
  } catch (...) {
    return ResolveResult::kNotFound;  // out of memory
  }
}

bool Ipv4Bytes(const SocketAddress& address, std::uint8_t out[4]) noexcept {
  // The length is checked before a whole sockaddr_in is copied out of bytes.
  if (address.family != AF_INET || address.length < static_cast<int>(sizeof(sockaddr_in))) {
    return false;
  }
  sockaddr_in sa{};
  std::memcpy(&sa, address.bytes, sizeof sa);
  std::memcpy(out, &sa.sin_addr, 4);
  return true;
}

}  // namespace tamrix::platform::detail
