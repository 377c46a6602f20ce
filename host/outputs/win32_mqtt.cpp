// The Windows runner does not publish: libmosquitto is part of the Linux
// tamrix-host only, so a diagram with [mqtt] is refused rather than run
// without what it asks for.
#include "host/outputs/mqtt.h"

namespace tamrix::host {

void CheckMqtt(const MqttSpec& spec) {
  throw DiagramError(spec.origin.Where() + ": [mqtt] needs the Linux tamrix-host");
}

BrokerAnswer AskBroker(const MqttSpec&, std::chrono::milliseconds) {
  return {BrokerAnswer::kOther, "[mqtt] needs the Linux tamrix-host"};
}

std::unique_ptr<MqttPublisher> MqttPublisher::Start(const MqttSpec&, std::vector<MqttDevice>,
                                                    std::string& error) {
  error = "[mqtt] needs the Linux tamrix-host";
  return nullptr;
}

}  // namespace tamrix::host
