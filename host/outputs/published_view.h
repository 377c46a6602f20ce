// What of a reading is published: the database row keeps what the device
// sent, but a published total never goes backwards (Home Assistant counts a
// drop as a meter reset, and the next real value as usage since) and a value
// outside what it can be at all is not published.
#pragma once

#include <set>
#include <string>

#include "host/catalogue.h"
#include "host/diagram/diagram.h"

namespace tamrix::host {

/// One block's published view.
class PublishedView {
 public:
  /// `last`: the block's totals as the state file kept them.
  explicit PublishedView(BlockTotals last = {}) : last_(std::move(last)) {}

  /// Whether `text` (a number as PublishedValue gives it, or a text) of
  /// `value` may be published now, `today` being the local date
  /// ("2026-06-21"). A total below the last one published is held back; a
  /// counter that starts again each day may drop at the first reading of a
  /// new day. When a value is held back for the first time since its last
  /// publication, `note` says so ("energy_total 0 is below 4.426; not
  /// published"); otherwise it is left empty.
  bool Admit(const CatalogueValue& value, const std::string& text, const std::string& today,
             std::string& note);

  /// The last total published of each value (for the state file).
  const BlockTotals& totals() const noexcept { return last_; }

 private:
  BlockTotals last_;
  std::set<std::string> said_;  // values held back and said so since they were last published
};

/// Whether Home Assistant takes `value` as a counter that only grows.
bool IsTotal(const CatalogueValue& value) noexcept;

}  // namespace tamrix::host
