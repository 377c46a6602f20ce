// The parts of publishing that need no broker: topics, discovery configs,
// value texts and what `check` says.
#include "host/outputs/mqtt.h"

#include "host/run/view.h"

namespace tamrix::host {

// Each byte outside ASCII letters, digits, "_" and "-" becomes "_", so the length stays the same
// and a multibyte character turns into several "_". "Boiler room/1" gives "Boiler_room_1".
// Different names can meet: "a b" and "a.b" both give "a_b".
std::string TopicId(std::string_view name) {
  std::string id(name);
  for (char& c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return id;
}

std::string ValueTopic(const MqttSpec& spec, std::string_view block, std::string_view topic) {
  // Only the block is escaped; the prefix and the value's topic go in as they are. Prefix
  // "tamrix", block "Heat pump" and topic "power" give "tamrix/Heat_pump/power".
  return spec.topic_prefix + "/" + TopicId(block) + "/" + std::string(topic);
}

std::string StatusTopic(const MqttSpec& spec) {
  return spec.topic_prefix + "/status";
}

std::string AvailabilityTopic(const MqttSpec& spec, std::string_view block) {
  return spec.topic_prefix + "/" + TopicId(block) + "/availability";
}

std::string_view SoftwareVersion() noexcept {
  return TAMRIX_VERSION;
}

std::vector<MqttMessage> DiscoveryMessages(const MqttSpec& spec,
                                           std::span<const MqttDevice> devices) {
  std::vector<MqttMessage> messages;
  // An empty discovery prefix means discovery is off.
  if (spec.discovery_prefix.empty()) return messages;
  for (const MqttDevice& d : devices) {
    // This node id is the device identifier, the start of each unique_id and a topic level, so
    // blocks whose TopicId is the same share them.
    const std::string node = "tamrix_" + TopicId(d.block);
    const std::string device = "{\"identifiers\":[" + JsonString(node) +
                               "],\"name\":" + JsonString(d.block) +
                               ",\"manufacturer\":\"tamrix\",\"model\":" + JsonString(d.model) +
                               ",\"sw_version\":" + JsonString(SoftwareVersion()) + "}";
    // Both must say online: tamrix-host runs, and the block's device answers.
    const std::string availability =
        "[{\"topic\":" + JsonString(StatusTopic(spec)) +
        "},{\"topic\":" + JsonString(AvailabilityTopic(spec, d.block)) + "}]";
    for (const CatalogueValue& v : d.values) {
      // A value with no topic is never published, so it gets no sensor.
      if (v.topic.empty()) continue;
      const SensorClass c = SensorClassOf(v);
      std::string json = "{\"name\":" + JsonString(v.title) +
                         ",\"unique_id\":" + JsonString(node + "_" + std::string(v.topic)) +
                         ",\"state_topic\":" + JsonString(ValueTopic(spec, d.block, v.topic));
      // Empty class fields are left out of the config instead of being sent empty.
      if (!c.unit.empty()) json += ",\"unit_of_measurement\":" + JsonString(c.unit);
      if (!c.device_class.empty()) json += ",\"device_class\":" + JsonString(c.device_class);
      if (!c.state_class.empty()) json += ",\"state_class\":" + JsonString(c.state_class);
      json += ",\"availability\":" + availability + ",\"availability_mode\":\"all\"";
      json += ",\"device\":" + device + "}";
      // With prefix "ha", block "Heat pump" and topic "power", this is
      // "ha/sensor/tamrix_Heat_pump/power/config". It is retained, so the broker keeps the config
      // for later subscribers.
      messages.push_back(MqttMessage{
          spec.discovery_prefix + "/sensor/" + node + "/" + std::string(v.topic) + "/config",
          std::move(json), true});
    }
  }
  return messages;
}

std::string PublishedValue(const CatalogueValue& value, std::string_view shown) {
  while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
  while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
  if (shown.empty()) return {};
  // A non-empty JsonNumber result is published even for a text value.
  std::string number = JsonNumber(shown);
  if (!number.empty()) return number;
  // A measurement that is no number is no reading of it.
  if (value.quantity != Quantity::kText) return {};
  // Text is published with only its leading and trailing spaces removed.
  return std::string(shown);
}

std::string BrokerAddress(const MqttSpec& spec) {
  return spec.host + ":" + std::to_string(spec.port);
}

std::string PublishPlan(const MqttSpec& spec) {
  // A CA file switches the scheme to "mqtts".
  std::string s = "readings published to mqtt" + std::string(spec.ca_file.empty() ? "" : "s") +
                  "://" + BrokerAddress(spec) + " as " + spec.topic_prefix + "/<block>/<value>";
  if (!spec.user.empty()) s += ", user " + spec.user;
  if (!spec.password_env.empty()) s += ", password from " + spec.password_env;
  if (!spec.ca_file.empty()) s += ", TLS with the CA in " + spec.ca_file;
  s += spec.discovery_prefix.empty()
           ? ", no Home Assistant discovery"
           : ", Home Assistant discovery under " + spec.discovery_prefix + "/sensor/";
  return s;
}

}  // namespace tamrix::host
