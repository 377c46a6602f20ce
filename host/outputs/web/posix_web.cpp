// The web page served through libmicrohttpd, a thread per connection (an
// event stream waits in its own thread; a slow client holds only its own),
// with a bound on connections and a time-out for clients that go quiet.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

#include "host/outputs/web/web.h"

namespace tamrix::host {

namespace {

using namespace std::chrono_literals;

// With the per-address limit below, one client can take at most 100 of the 128 connections,
// leaving room for others.
constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kPerAddressLimit = 100;
// Seconds without traffic after which libmicrohttpd closes a connection; kKeepAlive stays below it
// so a quiet event stream is not cut.
constexpr unsigned kQuietSeconds = 15;  // a client that sends or takes nothing this long goes
constexpr std::size_t kStackBytes = 256 * 1024;
// Stack of each connection's thread and the memory pool of each connection; every connection has
// its own thread, so these set what each one costs.
constexpr std::size_t kConnectionMemory = 64 * 1024;
// An event stream says something this often, so the time-out leaves it be
// and a page that has gone is noticed.
constexpr auto kKeepAlive = 10s;

// Every answer, the errors too.
void Harden(MHD_Response* r) {
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                          "form-action 'none'; frame-ancestors 'none'");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Cache-Control", "no-store");
}

// Copies the body into the response, so `w` may go once this returns; the local reference is
// dropped after queueing, leaving the connection to free it.
MHD_Result Queue(MHD_Connection* c, const WebResponse& w) {
  MHD_Response* r = MHD_create_response_from_buffer(w.body.size(), const_cast<char*>(w.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  Harden(r);
  MHD_add_response_header(r, "Content-Type", w.type.c_str());
  if (!w.filename.empty()) {
    const std::string d = "attachment; filename=\"" + w.filename + "\"";
    MHD_add_response_header(r, "Content-Disposition", d.c_str());
  }
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(w.status), r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  // emplace keeps the first value of a repeated argument: for "?day=1&day=2" the query holds
  // day=1.
  if (key != nullptr) query->emplace(key, value == nullptr ? "" : value);
  return MHD_YES;
}

// A page that only this computer may open is asked for by this computer's
// names: another Host is a web site of elsewhere rebinding its name to us.
bool LocalHost(const char* host) {
  if (host == nullptr) return false;
  std::string h(host);
  if (h.starts_with("[")) return h.starts_with("[::1]");
  h = h.substr(0, h.find(':'));
  return h == "localhost" || h.starts_with("127.");
}

// One event stream: what is still to be sent, and the newest reading it sent.
struct Stream {
  WebSite* site;
  std::uint64_t seen = 0;
  std::string pending;
  std::size_t sent = 0;
};

ssize_t ReadStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  auto* s = static_cast<Stream*>(cls);
  // Only when everything pending has been copied out is the next batch fetched, so a long event is
  // spread over several calls without loss.
  if (s->sent == s->pending.size()) {
    // Blocks this connection's thread up to kKeepAlive; the first call, with seen at 0, gets every
    // block's reading.
    s->pending = s->site->Events(s->seen, kKeepAlive);
    s->sent = 0;
    if (s->site->stopping()) return MHD_CONTENT_READER_END_OF_STREAM;
    // A line beginning with a colon is an event-stream comment the page ignores; sending it keeps
    // the connection under the time-out and makes a closed page show up as a failed write.
    if (s->pending.empty()) s->pending = ": still here\n\n";
  }
  const std::size_t n = std::min(max, s->pending.size() - s->sent);
  std::memcpy(buffer, s->pending.data() + s->sent, n);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

// Called by libmicrohttpd when the response is done with, so each Stream lives exactly as long as
// its response.
void FreeStream(void* cls) {
  delete static_cast<Stream*>(cls);
}

class PosixWebServer final : public WebServer {
 public:
  PosixWebServer(const WebSpec& spec, std::vector<WebBlock> blocks,
                 const std::optional<PriceSpec>& prices)
      : site_(std::move(blocks), prices),
        user_(spec.user),
        password_(spec.password),
        loopback_(spec.host.starts_with("127.")) {}

  ~PosixWebServer() override {
    site_.Stop();  // event streams end, so their threads can be joined
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }

  bool Listen(const WebSpec& spec, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose; Listen reads the chosen one back after the daemon starts.
    address.sin_port = htons(static_cast<std::uint16_t>(spec.port));
    if (inet_pton(AF_INET, spec.host.c_str(), &address.sin_addr) != 1) {
      error = spec.host + " is no IPv4 address";
      return false;
    }
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
        &PosixWebServer::Answer, this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kQuietSeconds, MHD_OPTION_THREAD_STACK_SIZE, kStackBytes,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_LISTENING_ADDRESS_REUSE,
        1u, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      error = "cannot listen on " + spec.host + ":" + std::to_string(spec.port) +
              " (in use, or not this computer's address)";
      return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : spec.port;
    return true;
  }

  void Update(WebReading reading) override { site_.Update(std::move(reading)); }
  int port() const override { return port_; }

 private:
  static MHD_Result Answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, std::size_t* upload_size, void** state) {
    auto* self = static_cast<PosixWebServer*>(cls);
    // The first call only announces a request; a body, if any, is not read.
    if (*state == nullptr) {
      *state = self;
      return MHD_YES;
    }
    // Any uploaded body is consumed chunk by chunk and dropped; setting the size to zero tells
    // libmicrohttpd it was taken.
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      Harden(r);
      MHD_add_response_header(r, "Allow", "GET, HEAD");
      const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
      MHD_destroy_response(r);
      return ok;
    }
    // Checked before the password, so a request under another name is turned away whatever
    // credentials it carries.
    if (self->loopback_ &&
        !LocalHost(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
      return Queue(c, WebResponse{421, "text/plain; charset=utf-8", "not this host's name\n", ""});
    if (!self->user_.empty() && !self->Allowed(c)) {
      const std::string body = "a user and password are needed\n";
      MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
      Harden(r);
      MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
      // Sends 401 with a Basic challenge for the realm tamrix, so the browser asks for a user and
      // password.
      const MHD_Result ok = MHD_queue_basic_auth_fail_response(c, "tamrix", r);
      MHD_destroy_response(r);
      return ok;
    }
    if (std::strcmp(url, "/events") == 0) {
      auto* stream = new Stream{&self->site_, 0, "", 0};
      // Every block's reading at once, then each new one.
      stream->pending = "retry: 3000\n\n";
      MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadStream,
                                                          stream, &FreeStream);
      // The response was not made, so it cannot own the stream; it is freed here.
      if (r == nullptr) {
        delete stream;
        return MHD_NO;
      }
      Harden(r);
      MHD_add_response_header(r, "Content-Type", "text/event-stream");
      const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
      MHD_destroy_response(r);
      return ok;
    }
    std::map<std::string, std::string> query;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &CollectArgument, &query);
    return Queue(c, self->site_.Get(url, query));
  }

  bool Allowed(MHD_Connection* c) const {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    // The user and password are joined and compared as one text, so the time taken does not show
    // which of the two differs.
    const bool ok = user != nullptr && password != nullptr &&
                    SameSecret(std::string(user) + ":" + password, user_ + ":" + password_);
    // Both strings are allocated by libmicrohttpd and must be given back with MHD_free.
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);
    return ok;
  }

  WebSite site_;
  std::string user_, password_;
  bool loopback_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace

std::unique_ptr<WebServer> WebServer::Start(const WebSpec& spec, std::vector<WebBlock> blocks,
                                            const std::optional<PriceSpec>& prices,
                                            std::string& error) {
  auto server = std::make_unique<PosixWebServer>(spec, std::move(blocks), prices);
  // On failure the server is destroyed here; with daemon_ still null its destructor only stops the
  // site.
  if (!server->Listen(spec, error)) return nullptr;
  return server;
}

// Nothing to check: this build can always serve the page.
void CheckWeb(const WebSpec&) {}

}  // namespace tamrix::host
