// A block's settings by the names of its setup dialog's boxes: what a diagram
// may say instead of user element numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/block/values.h"
#include "core/ui/form.h"
#include "host/catalogue.h"
#include "host/diagram/diagram.h"

namespace tamrix::host {

/// The control of `kind` named `name` in `form`, letter case aside; or nullptr.
const ui::Control* FindControl(const ui::FormLayout& form, std::string_view name, ui::Kind kind);

/// The four boxes of the device's address, first number first (fewer when the
/// form has fewer).
std::vector<const ui::Control*> AddressBoxes(const ui::FormLayout& form);

/// How long the look-up of a device's address by name may take, in ms.
inline constexpr int kAddressLookUpMs = 5000;

/// Stores `settings` in `user` as OK of the plug-in's dialog would, after
/// filling the dialog from `user`: every box, the check boxes and what the
/// form's OK also stores. An `address` that is a host name is looked up now
/// (IPv4) and stored as its four numbers; `notes` gets a line saying what it
/// found, and `warnings` one when it found nothing (the address is then
/// 0.0.0.0, which the block reports as not set). Throws DiagramError at the
/// setting that cannot be taken; `label` names the plug-in in the message.
void ApplySettings(const PluginDescription& plugin, const std::vector<SettingSpec>& settings,
                   block::ValueArray user, const std::string& label, const Origin& block_origin,
                   std::vector<std::string>* notes = nullptr,
                   std::vector<std::string>* warnings = nullptr);

/// Whether `text` is a host name that may stand for an address: letters,
/// digits, "-" and ".", not all digits and dots.
bool IsHostName(std::string_view text);

}  // namespace tamrix::host
