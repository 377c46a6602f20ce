// The Windows runner serves no page: libmicrohttpd is part of the Linux
// tamrix-host only, so a diagram with [web] is refused rather than run
// without what it asks for.
#include "host/outputs/web/web.h"

namespace tamrix::host {

void CheckWeb(const WebSpec& spec) {
  throw DiagramError(spec.origin.Where() + ": [web] needs the Linux tamrix-host");
}

std::unique_ptr<WebServer> WebServer::Start(const WebSpec&, std::vector<WebBlock>,
                                            const std::optional<PriceSpec>&, std::string& error) {
  error = "[web] needs the Linux tamrix-host";
  return nullptr;
}

}  // namespace tamrix::host
