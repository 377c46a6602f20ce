// The setup dialog of the inverter blocks (Zolder and Loods) as data for the form engine.
#pragma once

#include "core/ui/form.h"

namespace tamrix::inverter {

/// The form: the device's address and port, the inverter number, the time-outs
/// and the log switch; OK also stores the request frame of the number typed.
const ui::FormLayout& Form() noexcept;

}  // namespace tamrix::inverter
