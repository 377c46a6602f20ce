/*
 * Turns one broker connection attempt into a single finding under "mqtt". Success also notes TLS
 * when a ca_file is set, and the user when one is given. Each failure kind carries the broker's
 * cause and the [mqtt] settings to check.
 */
#include "host/probe/broker_probe.h"

#include <chrono>
#include <string>

#include "host/outputs/mqtt.h"

namespace tamrix::host {

void ProbeBroker(const MqttSpec& spec, std::vector<ProbeFinding>& out) {
  // AskBroker waits at most kBrokerProbeMs, which is 5000 ms.
  const BrokerAnswer a = AskBroker(spec, std::chrono::milliseconds(kBrokerProbeMs));
  const std::string where = "broker " + BrokerAddress(spec);
  const auto ok = [&](std::string text) { out.push_back({"mqtt", true, std::move(text)}); };
  const auto fix = [&](std::string text) { out.push_back({"mqtt", false, std::move(text)}); };
  // Each handled kind adds its finding and returns. kOther breaks out to the generic finding after
  // the switch.
  switch (a.kind) {
    case BrokerAnswer::kConnected:
      // For example, with a ca_file and user "meter": "broker <address> (TLS) takes the connection
      // of user 'meter'".
      ok(where + (spec.ca_file.empty() ? "" : " (TLS)") + " takes the connection" +
         (spec.user.empty() ? std::string() : " of user '" + spec.user + "'"));
      return;
    case BrokerAnswer::kRefused:
      fix(where + " refuses the connection (" + a.cause +
          "): is the broker on, and are [mqtt] host and port right?");
      return;
    case BrokerAnswer::kNotThere:
      fix(where + " is not there (" + a.cause + "): check [mqtt] host, and that the broker is on");
      return;
    case BrokerAnswer::kBadCredentials:
      // The advice depends on the settings. With no user it asks for one. Otherwise it names the
      // user and says where the password comes from, or that password_env names none.
      fix(where + " refuses the login (" + a.cause + "): " +
          (spec.user.empty()
               ? std::string("it wants a user: set [mqtt] user and password_env")
               : "check [mqtt] user '" + spec.user + "' and the password" +
                     (spec.password_env.empty() ? std::string(" (password_env gives none)")
                                                : " in " + spec.password_env)));
      return;
    case BrokerAnswer::kTls:
      fix(where + ": " + a.cause +
          ": check [mqtt] ca_file (the CA that signed the broker's certificate) and that the "
          "port takes TLS (8883)");
      return;
    case BrokerAnswer::kOther:
      break;
  }
  // Without a ca_file, a plain connection to a port that takes only TLS can fail here, hence the
  // hint.
  fix(where + ": " + a.cause +
      (spec.ca_file.empty() ? "; if the port takes TLS only (8883), set [mqtt] ca_file" : ""));
}

}  // namespace tamrix::host
