// What a block's probe found out about its device: each finding is fine, or
// something for the user to fix, in words. The host prints them per block.
#pragma once

#include <string>
#include <vector>

namespace tamrix::block {

struct ProbeFinding {
  bool ok = false;
  std::string text;
};

using ProbeFindings = std::vector<ProbeFinding>;

inline void Ok(ProbeFindings& out, std::string text) {
  out.push_back({true, std::move(text)});
}
inline void Fix(ProbeFindings& out, std::string text) {
  out.push_back({false, std::move(text)});
}

}  // namespace tamrix::block
