/*
 * Writes a block's diagram settings into its plug-in's user values by going through the plug-in's
 * setup dialog form, with control names matched regardless of case. Each setting goes to a check
 * box ("sql" means SQLCheckBox), an edit box, or, for "address", the four ipadres boxes, where a
 * host name is resolved first. Form::Commit then stores the whole form into the user values, as
 * the dialog's OK would. Any mismatch or refusal throws DiagramError naming where the setting was
 * written.
 */
#include "host/diagram/settings.h"

#include <cctype>
#include <cstdint>

#include "core/platform/lookup.h"

namespace tamrix::host {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
// change.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every name a diagram may give a setting: the boxes, the address, SQL for
// the log's check box, and any other check box by its own name.
std::string EditNames(const ui::FormLayout& form) {
  // The edit boxes come first, then the two special names, then the other check boxes. Example:
  // edit boxes Port and Period with check boxes SQLCheckBox and Log give "Port, Period, address,
  // SQL, Log".
  std::string names;
  for (const ui::Control& c : form.controls) {
    if (c.kind == ui::Kind::kEdit)
      names += std::string(names.empty() ? "" : ", ") + std::string(c.name);
  }
  names += ", address, SQL";
  for (const ui::Control& c : form.controls) {
    if (c.kind == ui::Kind::kCheckBox && c.name != "SQLCheckBox")
      names += ", " + std::string(c.name);
  }
  return names;
}

}  // namespace

const ui::Control* FindControl(const ui::FormLayout& form, std::string_view name, ui::Kind kind) {
  // Returns the first control of `kind` whose name matches ignoring case, as a pointer into
  // `form.controls`, so it lives as long as the layout.
  for (const ui::Control& c : form.controls) {
    if (c.kind == kind && Lower(c.name) == Lower(name)) return &c;
  }
  return nullptr;
}

std::vector<const ui::Control*> AddressBoxes(const ui::FormLayout& form) {
  std::vector<const ui::Control*> boxes;
  // Boxes that are missing are skipped, so fewer than four come back when the form lacks some. The
  // dotted parse below then needs exactly that many parts.
  for (char n = '1'; n <= '4'; ++n) {
    const ui::Control* c = FindControl(form, std::string("ipadres") + n, ui::Kind::kEdit);
    if (c != nullptr) boxes.push_back(c);
  }
  return boxes;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
  bool letter = false;
  for (const char c : text) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    letter = letter || alpha || c == '-';
  }
  return letter;
}

namespace {

// The four numbers of `name` as the resolver gives them now; what it found
// goes to `notes`, or to `warnings` with 0.0.0.0 when it found nothing.
std::vector<std::string> LookUpAddress(const std::string& name, std::vector<std::string>* notes,
                                       std::vector<std::string>* warnings) {
  // Zeroed first; `parts` is built from whatever the look-up wrote but is returned only on kFound.
  std::uint8_t a[4] = {0, 0, 0, 0};
  const platform::LookUp found = platform::LookUpIpv4(name, kAddressLookUpMs, a);
  std::vector<std::string> parts;
  for (const std::uint8_t n : a) parts.push_back(std::to_string(n));
  const std::string dotted = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
  std::string why;
  switch (found) {
    case platform::LookUp::kFound:
      if (notes != nullptr) notes->push_back("address " + name + " is " + dotted);
      return parts;
    case platform::LookUp::kNotFound:
      why = "no such host";
      break;
    case platform::LookUp::kNoIpv4:
      why = "it has no IPv4 address";
      break;
    case platform::LookUp::kTimedOut:
      // Whole seconds by integer division: 3000 ms gives "3 s".
      why = "the look-up took more than " + std::to_string(kAddressLookUpMs / 1000) + " s";
      break;
  }
  if (warnings != nullptr) {
    warnings->push_back("address " + name + " not found (" + why +
                        "), so the block has no device address this run");
  }
  return {"0", "0", "0", "0"};
}

}  // namespace

void ApplySettings(const PluginDescription& plugin, const std::vector<SettingSpec>& settings,
                   block::ValueArray user, const std::string& label, const Origin& block_origin,
                   std::vector<std::string>* notes, std::vector<std::string>* warnings) {
  const ui::FormLayout& layout = plugin.form();
  ui::FormState form(layout, user, '.');
  for (const SettingSpec& s : settings) {
    const std::string name = Lower(s.name);
    const bool is_flag = std::holds_alternative<bool>(s.value);
    // A check box is tried before an edit box, so a name used by both counts as the check box.
    const ui::Control* box =
        FindControl(layout, name == "sql" ? "SQLCheckBox" : s.name, ui::Kind::kCheckBox);
    if (box != nullptr) {
      if (!is_flag) throw DiagramError(s.origin.Where() + ": expected true or false");
      form.set_checked(box->name, std::get<bool>(s.value));
      continue;
    }
    const ui::Control* c = FindControl(layout, s.name, ui::Kind::kEdit);
    if (c == nullptr && name != "address") {
      throw DiagramError(s.origin.Where() + ": " + label + " has no setting \"" + s.name + "\" (" +
                         EditNames(layout) + ")");
    }
    if (is_flag) {
      throw DiagramError(s.origin.Where() + (name == "address" ? ": expected an IPv4 address"
                                                               : ": expected a whole number"));
    }
    const std::string& value = std::get<std::string>(s.value);
    if (name == "address") {
      const auto boxes = AddressBoxes(layout);
      // Host names are resolved only when all four boxes exist; otherwise they reach the dotted
      // parse and are refused there.
      if (IsHostName(value) && boxes.size() == 4) {
        const auto parts = LookUpAddress(value, notes, warnings);
        for (std::size_t i = 0; i < boxes.size(); ++i) form.SetText(boxes[i]->name, parts[i]);
        continue;
      }
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (std::size_t dot; (dot = value.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(value.substr(start, dot - start));
      parts.push_back(value.substr(start));
      bool ok = parts.size() == boxes.size();
      for (const std::string& p : parts) ok = ok && ui::ParseWhole(p) && *ui::ParseWhole(p) <= 255;
      if (!ok) {
        throw DiagramError(s.origin.Where() +
                           ": expected an IPv4 address such as \"192.168.1.20\" or a host name");
      }
      for (std::size_t i = 0; i < boxes.size(); ++i) form.SetText(boxes[i]->name, parts[i]);
      continue;
    }
    if (!ui::ParseWhole(value)) {
      throw DiagramError(s.origin.Where() + ": expected a whole number from 0 to 2147483647");
    }
    // The text goes to the box as written; the form checks its range when it commits.
    form.SetText(c->name, value);
  }
  // OK of the dialog: every box, the check box and the request frame.
  if (auto refusal = form.Commit(user)) {
    throw DiagramError(block_origin.Where() + ": the saved value of " +
                       std::string(refusal->control) + " cannot be stored: " + refusal->message);
  }
}

}  // namespace tamrix::host
