// Readings published over MQTT for Home Assistant: a topic per value, the
// discovery configs that make each block a device with a sensor per value,
// and the broker's availability. The connection lives on a thread of its own
// with a bounded queue, so a broker that is down or slow never holds up a step.
#pragma once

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
};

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

  /// Hands over one good reading of `block`: (value topic, text) pairs. Never
  /// waits: when the broker is away, or the queue is full, they are dropped.
  virtual void Publish(const std::string& block,
                       std::vector<std::pair<std::string, std::string>> values) = 0;
  /// "connecting", "ok" or "down: <cause>".
  virtual std::string State() const = 0;
  /// The state changes and failed connects since the last call.
  virtual std::vector<MqttEvent> TakeEvents() = 0;
};

/// Throws DiagramError when this build cannot publish, or when the settings
/// name a file that cannot be read.
void CheckMqtt(const MqttSpec& spec);

}  // namespace tamrix::host
