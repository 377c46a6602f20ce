// Readings published over MQTT for Home Assistant: a topic per value, the
// discovery configs that make each block a device with a sensor per value,
// and the broker's availability. The connection lives on a thread of its own
// with a bounded queue, so a broker that is down or slow never holds up a step.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/catalogue.h"
#include "host/diagram/diagram.h"

namespace tamrix::host {

/// One block as Home Assistant sees it: a device with a sensor per value.
struct MqttDevice {
  std::string block;  ///< the diagram's name for it
  std::string model;  ///< the plug-in's name
  std::span<const CatalogueValue> values;
  std::chrono::milliseconds period{0};  ///< its clock period: how often it reads its device
};

/// A block's availability: offline after this many failed readings in a row,
/// or after as many periods without a good one.
inline constexpr int kOfflineAfterReadings = 3;
/// The shortest silence that makes a block offline, for blocks clocked as
/// fast as possible.
inline constexpr std::chrono::milliseconds kMinSilence{1000};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

/// A block's name as one topic level (and in ids): letters, digits, "_" and
/// "-" as they are, anything else "_".
std::string TopicId(std::string_view name);
/// "<topic_prefix>/<block>/<topic>" of a value.
std::string ValueTopic(const MqttSpec& spec, std::string_view block, std::string_view topic);
/// "<topic_prefix>/status": online / offline.
std::string StatusTopic(const MqttSpec& spec);
/// "<topic_prefix>/<block>/availability": online / offline, the block's device.
std::string AvailabilityTopic(const MqttSpec& spec, std::string_view block);
/// The version of tamrix that publishes, as the devices show it.
std::string_view SoftwareVersion() noexcept;
/// Home Assistant's discovery configs, one retained message per published
/// value; none when discovery is off.
std::vector<MqttMessage> DiscoveryMessages(const MqttSpec& spec,
                                           std::span<const MqttDevice> devices);
/// The text a block shows for `value` as it is published: a plain number
/// ("001234,573" as "1234.573"), a text as shown; empty: nothing to publish.
std::string PublishedValue(const CatalogueValue& value, std::string_view shown);
/// One line for `check`: where the readings go.
std::string PublishPlan(const MqttSpec& spec);
/// "host:port" of the broker.
std::string BrokerAddress(const MqttSpec& spec);

/// What the connection went through, for the notes of a run.
struct MqttEvent {
  enum Kind {
    kState,          ///< text: the new state
    kConnectFailed,  ///< text: "host:port: cause"
    kLost,           ///< text: "host:port: cause"
  } kind;
  std::string text;
};

class MqttPublisher {
 public:
  /// Starts the connection thread. Null, with `error`, when the settings
  /// cannot be used.
  static std::unique_ptr<MqttPublisher> Start(const MqttSpec& spec, std::vector<MqttDevice> devices,
                                              std::string& error);
  /// Publishes "offline" when connected and disconnects; waits a few seconds
  /// at most for a connection attempt under way.
  virtual ~MqttPublisher() = default;

  /// Hands over one good reading of `block`: (value topic, text) pairs, none
  /// when every value was held back; the block is online. Never waits: when
  /// the broker is away, or the queue is full, they are dropped.
  virtual void Publish(const std::string& block,
                       std::vector<std::pair<std::string, std::string>> values) = 0;
  /// A reading of `block` that failed; kOfflineAfterReadings in a row make it offline.
  virtual void Failed(const std::string& block) = 0;
  /// "connecting", "ok" or "down: <cause>".
  virtual std::string State() const = 0;
  /// The state changes and failed connects since the last call.
  virtual std::vector<MqttEvent> TakeEvents() = 0;
};

/// Throws DiagramError when this build cannot publish, or when the settings
/// name a file that cannot be read.
void CheckMqtt(const MqttSpec& spec);

/// How one connection to the broker went, for check --probe.
struct BrokerAnswer {
  enum Kind {
    kConnected,       ///< the broker took the login
    kRefused,         ///< nothing listens on the port
    kNotThere,        ///< no such host, no route, or no answer in time
    kBadCredentials,  ///< the broker refused the user or password
    kTls,             ///< the TLS handshake failed (the certificate, or no TLS there)
    kOther,           ///< anything else; see `cause`
  } kind = kOther;
  std::string cause;  ///< as the run's lines say it: "refused: nothing listens on the port"
};
/// Connects once with the diagram's settings and goes again, publishing
/// nothing, within `timeout`.
BrokerAnswer AskBroker(const MqttSpec& spec, std::chrono::milliseconds timeout);

}  // namespace tamrix::host
