// A block's settings by the names of its setup dialog's boxes: what a diagram
// may say instead of user element numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/block/values.h"
#include "core/ui/form.h"
#include "host/catalogue.h"
#include "host/diagram.h"

namespace tamrix::host {

/// The control of `kind` named `name` in `form`, letter case aside; or nullptr.
const ui::Control* FindControl(const ui::FormLayout& form, std::string_view name, ui::Kind kind);

/// The four boxes of the device's address, first number first (fewer when the
/// form has fewer).
std::vector<const ui::Control*> AddressBoxes(const ui::FormLayout& form);

/// Stores `settings` in `user` as OK of the plug-in's dialog would, after
/// filling the dialog from `user`: every box, the check boxes and what the
/// form's OK also stores. Throws DiagramError at the setting that cannot be
/// taken; `label` names the plug-in in the message.
void ApplySettings(const PluginDescription& plugin, const std::vector<SettingSpec>& settings,
                   block::ValueArray user, const std::string& label, const Origin& block_origin);

}  // namespace tamrix::host
