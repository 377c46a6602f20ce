// The setup dialog of the smart-meter block (Tesmora) as data for the form engine.
#pragma once

#include "core/ui/form.h"

namespace tamrix::meter {

/// The form: the P1 bridge's address and port, the time-outs, the log switch
/// and the DSMR 4/5 switch.
const ui::FormLayout& Form() noexcept;

}  // namespace tamrix::meter
