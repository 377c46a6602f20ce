// check --probe for the diagram's [mqtt] table: one connect to the broker
// with its settings, publishing nothing, and what to fix when it fails.
#pragma once

#include <vector>

#include "host/diagram/diagram.h"
#include "host/probe/probe.h"

namespace tamrix::host {

/// How long the probe waits for the broker's answer.
inline constexpr int kBrokerProbeMs = 5000;

/// Adds one finding for the broker, under the name "mqtt".
void ProbeBroker(const MqttSpec& spec, std::vector<ProbeFinding>& out);

}  // namespace tamrix::host
