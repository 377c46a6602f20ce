#include "host/run/runner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/block/diagnose.h"
#include "core/block/number_text.h"
#include "core/block/pins.h"
#include "core/block/values.h"
#include "core/log/log.h"
#include "core/platform/diagnostics.h"
#include "core/platform/files.h"
#include "core/platform/local_time.h"
#include "core/platform/message_pump.h"
#include "core/ui/form.h"
#include "host/bridge/bridge.h"
#include "host/bridge/serial_port.h"
#include "host/diagram/settings.h"
#include "host/run/reading_line.h"
#include "host/system.h"

namespace tamrix::host {

namespace {

volatile std::sig_atomic_t g_stop = 0;

bool StopRequested() {
  return g_stop != 0;
}

std::string Stem(const std::string& path) {
  std::string s = path.substr(path.find_last_of("/\\") + 1);
  return s.substr(0, s.find('.'));
}

// Counting stops here: the view says "1000+ rows"; a longer count reads more
// of the spool per step than it is worth.
constexpr std::size_t kSpoolCount = 1000;

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

// A diagnostics line that tells what the spool did with rows (kept, replayed,
// set aside, dropped) is shown without --trace too: the kind it is shown as,
// or nothing for any other line.
std::optional<NoteKind> SpoolEvent(std::string_view line) {
  const auto d = block::ParseDiagnosticLine(line);
  if (!d || d->kind != block::DiagnosticKind::kLog) return std::nullopt;
  if (d->text.find("replayed from the spool") != std::string_view::npos) return NoteKind::kInfo;
  if (d->text.find("kept in the spool") != std::string_view::npos ||
      d->text.find("set aside in") != std::string_view::npos ||
      d->text.find("spool full") != std::string_view::npos ||
      d->text.find("side file") != std::string_view::npos)
    return NoteKind::kWarning;
  return std::nullopt;
}

}  // namespace

void RequestStop() noexcept {
  g_stop = 1;
}

std::string StepCause(const std::vector<std::string>& lines, const std::string& instance,
                      const std::string& database) {
  std::vector<std::string> causes;
  for (const std::string& line : lines) {
    const auto d = block::ParseDiagnosticLine(line);
    if (!d || d->instance != instance) continue;
    // What went wrong first; what the spool did after it follows a "; ".
    const std::string text(d->text.substr(0, d->text.find("; ")));
    std::string cause;
    switch (d->kind) {
      case block::DiagnosticKind::kLog: {
        std::string what = text;
        std::string where = database;
        if (what.starts_with("cannot connect to ")) {
          // "cannot connect to HOST:PORT: why"
          const auto end = what.find(": ", 18);
          where = what.substr(18, end == std::string::npos ? std::string::npos : end - 18);
          what = end == std::string::npos ? "" : what.substr(end + 2);
        }
        cause = "database " + where + (d->timed_out ? " did not answer" : ": " + what);
        break;
      }
      case block::DiagnosticKind::kPoll:
      case block::DiagnosticKind::kReading: {
        // "HOST:PORT: why"
        const auto colon = text.find(": ");
        cause = "device " + (d->timed_out && colon != std::string::npos
                                 ? text.substr(0, colon) + " did not answer"
                                 : text);
        break;
      }
      case block::DiagnosticKind::kHint:
        break;
    }
    if (!cause.empty() && std::find(causes.begin(), causes.end(), cause) == causes.end())
      causes.push_back(cause);
  }
  return Join(causes, ", ");
}

NextDue Reschedule(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  if (period <= Clock::duration::zero()) return NextDue{std::max(due, now), 0};
  if (now < due) return NextDue{due + period, 0};
  const long long passed = (now - due) / period;  // grid points in (due, now]
  return NextDue{due + (passed + 1) * period, passed};
}

std::string ResolvePlugin(const std::string& plugin, const std::string& plugin_dir,
                          const std::string& diagram_path, const Origin& origin) {
  const std::string suffix(PluginSuffix());
  const auto slash = diagram_path.find_last_of("/\\");
  const std::string diagram_dir =
      slash == std::string::npos ? std::string(".") : diagram_path.substr(0, slash);
  std::vector<std::string> candidates;
  const auto add = [&](const std::string& p) {
    candidates.push_back(p);
    if (!p.ends_with(suffix)) candidates.push_back(p + suffix);
  };
  const bool absolute = !plugin.empty() && (plugin[0] == '/' || plugin[0] == '\\' ||
                                            (plugin.size() > 1 && plugin[1] == ':'));
  if (plugin.find_first_of("/\\") != std::string::npos) {
    add(absolute ? plugin : diagram_dir + "/" + plugin);
  } else {
    if (!plugin_dir.empty()) add(plugin_dir + "/" + plugin);
    if (const char* env = std::getenv("TAMRIX_PLUGINS"); env != nullptr && *env != '\0')
      add(std::string(env) + "/" + plugin);
    const std::string exe = ExecutableFolder();
    // An installed or unpacked tree: bin/tamrix-host beside lib/tamrix/.
    add(exe + "/../lib/tamrix/" + plugin);
    add(exe + "/../plugins/" + plugin);
    add(exe + "/" + plugin);
    add(diagram_dir + "/" + plugin);
  }
  for (const std::string& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  throw DiagramError(origin.Where() + ": plug-in \"" + plugin + "\" not found; looked for " +
                     Join(candidates, ", "));
}

struct Runner::Block {
  BlockSpec spec;
  Plugin* plugin = nullptr;
  std::string label;
  std::unique_ptr<BlockInstance> inst;
  const PluginDescription* description = nullptr;  // null for a plug-in the host does not know
  std::vector<std::string> fits;         // the plug-ins a renamed module may be, when more than one
  const ui::FormLayout* form = nullptr;  // its setup form
  const ui::Control* sql_box = nullptr;  // the form's "log to the database" box
  std::vector<std::pair<std::size_t, std::string>> texts;
  std::vector<std::pair<std::size_t, block::Wide>> inputs;
  bool has_enable = false;
  // The log's outcome at its last call, and why it failed (from the block's
  // last "log" diagnostics line; only while tracing).
  std::string database = "not tried yet";
  std::string log_cause;
  std::optional<std::size_t> status_out;       // the output that is 0 after a good reading
  std::optional<std::size_t> status_text_out;  // the text output the status is shown on
  std::vector<std::pair<std::size_t, const CatalogueValue*>> published;  // output, value
  PublishedView view;  // what of its readings is published
  long long steps = 0;
  std::vector<std::string> notes, setting_warnings;  // from the settings, at start
  std::string slow_cause;  // what the last falling-edge step waited for, when its lines say
  Clock::time_point due{};
  bool done = false;
  // While running: the bridge that serves the block's serial device, and the
  // user values it replaced (the address and port), put back at the end.
  std::unique_ptr<bridge::Bridge> bridge;
  std::vector<std::pair<std::size_t, block::Wide>> bridged;

  void Refresh() {
    for (const auto& [slot, text] : texts) inst->SetText(slot, text);
    for (const auto& [pin, value] : inputs) inst->SetInput(pin, value);
  }
  block::Wide Setting(std::string_view control) const {
    if (form == nullptr) return 0;
    const ui::Control* c = FindControl(*form, control, ui::Kind::kEdit);
    return c == nullptr ? 0 : inst->User(static_cast<std::size_t>(c->element));
  }
  bool Checked() const {
    return sql_box != nullptr && inst->User(static_cast<std::size_t>(sql_box->element)) == 1.0L;
  }
  // The text the diagram gives input `pin` (the slots hold it only once running).
  std::string Text(std::string_view pin) const {
    for (const auto& [slot, text] : texts) {
      if (slot < inst->inputs() && inst->input_name(slot) == pin) return text;
    }
    return {};
  }
  // The text the block shows on its status text pin after its step.
  std::optional<std::string> StatusText() const {
    if (!status_text_out) return std::nullopt;
    return inst->Text(*status_text_out);
  }
  // The status text says that the log failed, and nothing else did.
  bool OnlyTheLogFailed() const {
    const std::optional<std::string> text = StatusText();
    return text && (*text == description->log_status.not_online ||
                    *text == description->log_status.no_setup);
  }
  // The block's own diagnostics line, taken apart (its parts point into
  // `line`); nullopt for another block's.
  std::optional<block::DiagnosticLine> OwnLine(const std::string& line) const {
    if (description == nullptr) return std::nullopt;
    const auto d = block::ParseDiagnosticLine(line);
    if (!d || d->plugin != description->name ||
        d->instance != block::NumberText(inst->User(ui::kInstanceElement), '.').view())
      return std::nullopt;
    return d;
  }
  // What the status text says of the last reading. Not the status pins: the
  // inverter's "Err" stays up for the rest of a run once raised, and the
  // meter's "Error" stays 0 when its bridge cannot be reached ("TmeOut").
  ReadingOutcome Outcome() const {
    if (description == nullptr) return ReadingOutcome::kGood;
    if (OnlyTheLogFailed()) return ReadingOutcome::kNotLogged;
    const std::string text = StatusText().value_or("");
    return text.starts_with("*") || text.find("Error") != std::string::npos
               ? ReadingOutcome::kFailed
               : ReadingOutcome::kGood;
  }
  // The block's own diagnostics line about its log: "Zolder [1]: log: CAUSE".
  void TakeTraceLine(const std::string& line) {
    if (description == nullptr || !Checked()) return;
    const auto d = OwnLine(line);
    if (d && d->kind == block::DiagnosticKind::kLog) log_cause = std::string(d->text);
  }
  // The database and spool of a block that logs, as far as the runner can
  // tell: the log's outcome from the status text the block shows after its
  // step, the cause from the diagnostics, and the rows its plug-in's spool
  // holds for the block's table.
  void LinkStates(std::vector<LinkState>& links) {
    if (description == nullptr || !Checked()) return;
    const std::optional<std::string> status = StatusText();
    if (!status) return;
    const LogStatusTexts& shown = description->log_status;
    if (!shown.written.empty() && *status == shown.written) {
      database = "ok";
      log_cause.clear();
    } else if (*status == shown.not_online) {
      database = "not online";
    } else if (*status == shown.no_setup) {
      database = "no login data";
    }
    std::string where = Text("$Ip");
    if (const std::string port = Text("$Port"); !port.empty()) where += ":" + port;
    if (const std::string name = Text("$Serv"); !name.empty()) where += "/" + name;
    std::string state = where.empty() ? database : where + " " + database;
    if (database != "ok" && !log_cause.empty()) state += ": " + log_cause;
    links.push_back({"database", std::move(state)});
    links.push_back({"spool", SpoolState()});
  }
  // Rows waiting in the spool for the block's table (every year's), which the
  // plug-in sends before its next row once the server takes them. Blocks of
  // one plug-in and table share it.
  std::string SpoolState() const {
    const log::SpoolSummary sum = log::SummarizeSpool(description->name, Text("$Tbl"), kSpoolCount);
    switch (sum.state) {
      case log::SpoolSummary::State::kNoFolder:
        return "no state folder";
      case log::SpoolSummary::State::kUnwritable:
        return "the folder " + sum.folder + " cannot be written";
      case log::SpoolSummary::State::kBusy:
        return "in use by another process";
      case log::SpoolSummary::State::kReadable:
        break;
    }
    std::string state;
    if (sum.rows > 0) {
      state = std::to_string(sum.rows) + (sum.more ? "+" : "") +
              (sum.rows == 1 ? " row" : " rows") + " waiting";
    }
    if (sum.side > 0) {
      if (!state.empty()) state += ", ";
      state += std::to_string(sum.side) + (sum.side == 1 ? " row" : " rows") + " in side files";
    }
    return state.empty() ? "empty" : state;
  }
  // The longest a falling-edge step may take: the block's exchange with its
  // device, the log's two deadlines (15 s each, the longest build) when
  // logging, and some slack.
  long long BoundMs() const {
    if (description == nullptr) return 0;
    long long ms = 1000 + description->longest_exchange_ms(block::ValueArray(inst->user_values()));
    if (Checked()) ms += 30000;
    return ms;
  }
};

Runner::Runner(View& view) : view_(view) {}
Runner::~Runner() = default;

std::size_t Runner::blocks() const {
  return blocks_.size();
}

void Runner::Add(const BlockSpec& spec, const std::string& plugin_path, const BlockState* state) {
  auto& loaded = plugins_[plugin_path];
  if (!loaded) {
    std::string error;
    loaded = Plugin::Load(plugin_path, error);
    if (!loaded) throw std::runtime_error(error);
  }
  auto b = std::make_unique<Block>();
  b->spec = spec;
  b->plugin = loaded.get();
  b->label = Stem(plugin_path);
  b->inst = std::make_unique<BlockInstance>(*loaded);
  BlockInstance& inst = *b->inst;
  const auto input_index = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < inst.inputs(); ++i) {
      if (inst.input_name(i) == name) return i;
    }
    return std::nullopt;
  };
  b->description = Describe(b->label);
  if (b->description == nullptr) {
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < inst.outputs(); ++i) outputs.push_back(inst.output_name(i));
    const std::vector<const PluginDescription*> fits = DescribeByOutputs(outputs);
    b->description = Strictest(fits);
    if (fits.size() > 1) {
      for (const PluginDescription* d : fits) b->fits.emplace_back(d->name);
    }
  }
  if (b->description != nullptr) {
    b->form = &b->description->form();
    b->sql_box = ui::Find(*b->form, "SQLCheckBox");
    for (std::size_t o = 0; o < inst.outputs(); ++o) {
      const std::string& pin = inst.output_name(o);
      if (pin == b->description->status_pin) b->status_out = o;
      if (pin == b->description->log_status.pin) b->status_text_out = o;
      const CatalogueValue* v = b->description->Find(pin);
      if (v != nullptr && !v->topic.empty()) b->published.emplace_back(o, v);
    }
  }
  b->has_enable = inst.inputs() > 1 && !block::IsTextPin(inst.input_name(1));

  if (state != nullptr) {
    for (const auto& [element, value] : *state) {
      if (element < kUserElements) inst.SetUser(element, value);
    }
  }

  if (!spec.settings.empty()) {
    if (b->description == nullptr) {
      throw DiagramError(spec.settings.front().origin.Where() + ": plug-in " + b->label +
                         " has no setup form to take settings by name; use user.N");
    }
    ApplySettings(*b->description, spec.settings, block::ValueArray(inst.user_values()), b->label,
                  spec.origin, &b->notes, &b->setting_warnings);
  }
  for (const auto& u : spec.user) inst.SetUser(u.index, u.value);
  if (!spec.serial.empty()) {
    if (b->description == nullptr || b->description->device != Device::kP1Bridge) {
      throw DiagramError(spec.serial_origin.Where() + ": " + b->label +
                         " reads no P1 telegrams; serial is for a meter block");
    }
    for (const SettingSpec& s : spec.settings) {
      const ui::Control* c = FindControl(*b->form, s.name, ui::Kind::kEdit);
      const auto boxes = AddressBoxes(*b->form);
      if (s.name == "address" || s.name == "Port" ||
          std::find(boxes.begin(), boxes.end(), c) != boxes.end()) {
        throw DiagramError(s.origin.Where() + ": the block reads serial = \"" + spec.serial +
                           "\"; give serial or the settings address and Port, not both");
      }
    }
  }
  // The host numbers its blocks; a diagram (or a saved or raw value) may choose the number.
  const auto instance = static_cast<std::size_t>(ui::kInstanceElement);
  if (spec.instance) {
    inst.SetUser(instance, static_cast<block::Wide>(*spec.instance));
  } else if (inst.User(instance) == 0) {
    inst.SetUser(instance, static_cast<block::Wide>(blocks_.size() + 1));
  }

  for (const TextSpec& t : spec.texts) {
    std::optional<std::size_t> slot;
    for (const std::string& pin : t.pins) {
      if (pin.size() > 1 && pin[0] == '#') {  // a slot by number (command line)
        slot = static_cast<std::size_t>(std::stoul(pin.substr(1)));
        if (*slot >= std::max(inst.inputs(), inst.outputs())) {
          throw DiagramError(t.origin.Where() + ": " + b->label + " has no text slot " +
                             pin.substr(1));
        }
        break;
      }
      if ((slot = input_index(pin))) break;
    }
    if (!slot) {
      throw DiagramError(t.origin.Where() + ": " + b->label + " has no text input " +
                         Join(t.pins, " or "));
    }
    std::erase_if(b->texts, [&](const auto& x) { return x.first == *slot; });
    b->texts.emplace_back(*slot, t.text);
  }

  const bool explicit_enable = spec.enable_origin.key != spec.origin.key;
  if (b->has_enable) {
    b->inputs.emplace_back(1, spec.enable ? block::kHigh : block::kLow);
  } else if (explicit_enable) {
    throw DiagramError(spec.enable_origin.Where() + ": " + b->label + " has no enable input");
  }
  for (const auto& in : spec.inputs) {
    if (in.index == 0 || in.index >= inst.inputs() || block::IsTextPin(inst.input_name(in.index))) {
      throw DiagramError(in.origin.Where() + ": " + b->label +
                         " has no numeric input of that number other than the clock (0)");
    }
    std::erase_if(b->inputs, [&](const auto& x) { return x.first == in.index; });
    b->inputs.emplace_back(in.index, in.value);
  }
  blocks_.push_back(std::move(b));
}

std::vector<std::string> Runner::Warnings() const {
  std::vector<std::string> w;
  if (mqtt_) {
    std::map<std::string, std::string> levels;  // topic level -> the first block with it
    for (const auto& b : blocks_) {
      const auto [it, fresh] = levels.emplace(TopicId(b->spec.name), b->spec.name);
      if (!fresh) {
        w.push_back(b->spec.name + ": publishes on the same topics as " + it->second + " (" +
                    mqtt_->topic_prefix + "/" + it->first + "/...); give one another name");
      }
    }
  }
  for (const auto& b : blocks_) {
    const std::string who = b->spec.name + ": ";
    for (const std::string& x : b->setting_warnings) w.push_back(who + x);
    if (b->has_enable) {
      bool high = false;
      for (const auto& [pin, value] : b->inputs)
        high = high || (pin == 1 && block::IsHighLevel(value));
      if (!high) {
        w.push_back(who + "the enable input 1 \"" + b->inst->input_name(1) +
                    "\" is low, so the block never reads its device (enable = true in a "
                    "diagram, --input 1=5 on the command line)");
      }
    }
    if (b->description == nullptr) continue;
    for (const CatalogueValue& v : b->description->values) {
      bool shown = false;
      for (std::size_t o = 0; o < b->inst->outputs(); ++o)
        shown = shown || b->inst->output_name(o) == v.pin;
      if (!shown) {
        w.push_back(who + "the plug-in has no output \"" + std::string(v.pin) +
                    "\" for its value " + std::string(v.key) + "; is it another build of " +
                    b->label + "?");
      }
    }
    const auto boxes = AddressBoxes(*b->form);
    if (!b->spec.serial.empty()) {
      if (const std::string problem = bridge::SerialProblem(b->spec.serial); !problem.empty())
        w.push_back(who + problem);
    } else if ((!boxes.empty() && b->Setting(boxes.front()->name) == 0) ||
               b->Setting("Port") == 0) {
      w.push_back(who +
                  "no device address or port (settings address, Port), so the block "
                  "cannot reach its device");
    }
    if (FindControl(*b->form, "FreezeTimeOut", ui::Kind::kEdit) != nullptr &&
        b->Setting("FreezeTimeOut") < platform::AntiFreeze::kIdleTimeoutMs) {
      w.push_back(who + "FreezeTimeOut is below " +
                  std::to_string(platform::AntiFreeze::kIdleTimeoutMs) +
                  " ms, so every poll ends in a time-out");
    }
    if (b->Checked() && (b->Text("$Ip").empty() || b->Text("$Serv").empty())) {
      w.push_back(who + "SQL is on but the database host or name is empty");
    }
  }
  // A renamed module whose outputs fit several plug-ins: said once per module.
  std::set<const Plugin*> told;
  for (const auto& b : blocks_) {
    if (b->fits.empty() || !told.insert(b->plugin).second) continue;
    std::string as = b->fits.front();
    for (std::size_t i = 1; i < b->fits.size(); ++i)
      as += (i + 1 == b->fits.size() ? " and " : ", ") + b->fits[i];
    w.push_back(b->label + ": outputs as " + as + "; treated as " +
                (b->description->shared_status.empty()
                     ? std::string("keeping a status per block")
                     : std::string("sharing one status between its blocks")));
  }
  // Some plug-ins keep a status in the module, which every block of one
  // loaded file shares.
  std::map<const Plugin*, std::pair<const Block*, std::vector<std::string>>> sharing;
  for (const auto& b : blocks_) {
    if (b->description == nullptr || b->description->shared_status.empty()) continue;
    sharing[b->plugin].first = b.get();
    sharing[b->plugin].second.push_back(b->spec.name);
  }
  for (const auto& [plugin, group] : sharing) {
    const auto& [block, names] = group;
    if (names.size() < 2) continue;
    w.push_back(Join(names, ", ") + ": " + std::to_string(names.size()) + " blocks of " +
                block->label + " share its status, kept in the plug-in: " +
                std::string(block->description->shared_status));
  }
  return w;
}

std::vector<std::pair<std::string, std::string>> Runner::Notes() const {
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& b : blocks_) {
    for (const std::string& n : b->notes) notes.emplace_back(b->spec.name, n);
  }
  return notes;
}

void Runner::Trace(const std::string& path, bool show) {
  trace_path_ = path;
  trace_show_ = show;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  trace_offset_ = ec ? 0 : static_cast<long long>(size);
}

void Runner::DrainTrace(std::vector<std::string>* step_lines) {
  if (trace_path_.empty()) return;
  std::ifstream in(trace_path_, std::ios::binary);
  if (!in) return;
  const auto read_from = [](std::ifstream& file, long long from, long long end) {
    file.seekg(from);
    std::string chunk(static_cast<std::size_t>(std::max(0LL, end - from)), '\0');
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(file.gcount()));
    return chunk;
  };
  in.seekg(0, std::ios::end);
  const long long end = static_cast<long long>(in.tellg());
  if (end < trace_offset_) {
    // The file reached its bound and moved to FILE.1: the rest of it is there.
    std::ifstream old(trace_path_ + ".1", std::ios::binary);
    if (old) {
      old.seekg(0, std::ios::end);
      const long long old_end = static_cast<long long>(old.tellg());
      trace_partial_ += read_from(old, trace_offset_, old_end);
    }
    trace_offset_ = 0;
  }
  if (end == trace_offset_ && trace_partial_.find('\n') == std::string::npos) return;
  const std::string chunk = read_from(in, trace_offset_, end);
  trace_offset_ += static_cast<long long>(chunk.size());
  trace_partial_ += chunk;
  for (std::size_t nl; (nl = trace_partial_.find('\n')) != std::string::npos;) {
    std::string line = trace_partial_.substr(0, nl);
    trace_partial_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The view gives each note its own time.
    line.erase(0, line.size() - platform::WithoutStamp(line).size());
    if (line.empty()) continue;
    for (auto& b : blocks_) {
      b->TakeTraceLine(line);
      // A meter that loses its gas without the DSMR 4/5 box says so in every
      // run's lines, not only in the trace.
      const auto own = trace_show_ ? std::nullopt : b->OwnLine(line);
      if (own && own->kind == block::DiagnosticKind::kHint)
        view_.Note(NoteKind::kWarning, b->spec.name, std::string(own->text));
    }
    if (step_lines != nullptr) step_lines->push_back(line);
    if (trace_show_) {
      view_.Note(NoteKind::kDiagnostic, "", line);
    } else if (const auto spool = SpoolEvent(line)) {
      view_.Note(*spool, "", line);
    }
  }
}

void Runner::Publish(const MqttSpec& spec) {
  CheckMqtt(spec);
  mqtt_ = spec;
}

void Runner::KeepPublished(PublishedTotals totals) {
  published_ = std::move(totals);
  for (auto& b : blocks_) {
    const auto kept = published_.find(b->spec.name);
    b->view = PublishedView(kept == published_.end() ? BlockTotals{} : kept->second);
  }
}

PublishedTotals Runner::Published() const {
  PublishedTotals totals = published_;
  for (const auto& b : blocks_) {
    if (!b->view.totals().empty()) totals[b->spec.name] = b->view.totals();
  }
  return totals;
}

// Broker state changes always, each failed connect only when tracing.
void Runner::DrainMqtt() {
  if (!publisher_) return;
  for (const MqttEvent& e : publisher_->TakeEvents()) {
    if (e.kind == MqttEvent::kState) {
      view_.Note(e.text == "ok" ? NoteKind::kInfo : NoteKind::kWarning, "",
                 "mqtt: " + (e.text == "ok" ? "connected to " + BrokerAddress(*mqtt_) : e.text));
    } else if (trace_show_) {
      view_.Note(NoteKind::kDiagnostic, "",
                 (e.kind == MqttEvent::kLost ? "mqtt: " : "mqtt: connect to ") + e.text);
    }
  }
}

// The values of a reading whose status is good, as far as its published view
// takes them; none of a failed one. A meter raises its status also when only
// its database failed: its reading is good then, and the broker is the one
// place it still reaches.
void Runner::PublishReading(Block& b) {
  if (!publisher_ || !b.status_out) return;
  if (b.inst->Output(*b.status_out) != 0 && !b.OnlyTheLogFailed()) {
    publisher_->Failed(b.spec.name);
    return;
  }
  const platform::LocalDateTime now = platform::Now();
  char today[16];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.year, now.month, now.day);
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [o, v] : b.published) {
    std::string text = PublishedValue(*v, b.inst->Text(o));
    if (text.empty()) continue;
    std::string note;
    if (b.view.Admit(*v, text, today, note)) {
      values.emplace_back(std::string(v->topic), std::move(text));
    } else if (!note.empty()) {
      view_.Note(NoteKind::kInfo, b.spec.name, note);
    }
  }
  publisher_->Publish(b.spec.name, std::move(values));
}

void Runner::Show(Block& b, long long poll_ms) {
  StepView v;
  v.block = b.spec.name;
  v.plugin = b.label;
  v.step = b.steps;
  v.poll_ms = poll_ms;
  for (std::size_t o = 0; o < b.inst->outputs(); ++o) {
    const std::string& name = b.inst->output_name(o);
    if (block::IsPlaceholder(name)) continue;
    ShownOutput out;
    out.name = name;
    out.text = block::IsTextPin(name);
    out.value =
        out.text ? b.inst->Text(o) : std::string(block::NumberText(b.inst->Output(o), '.').view());
    const CatalogueValue* value = b.description ? b.description->Find(name) : nullptr;
    if (value != nullptr) {
      out.unit = value->unit;
      out.number = value->quantity != Quantity::kText;
    }
    v.outputs.push_back(std::move(out));
  }
  if (view_.mode() == ViewMode::kLog)
    v.line = ReadingLine(b.description, v.outputs, b.Outcome(), b.StatusText().value_or(""));
  // Only the live view shows them; the spool is not read for the other views.
  if (view_.mode() == ViewMode::kTerminal) b.LinkStates(v.links);
  if (publisher_) v.links.push_back(LinkState{"mqtt", publisher_->State()});
  view_.Step(v);
  if (web_) FeedWeb(b, v);
}

// Says how many periods a block skipped, and why: its own step was long, or
// it waited behind other blocks' steps.
void Runner::Missed(const Block& b, long long missed, Clock::time_point began,
                    Clock::time_point ended) {
  const auto seconds = [](Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return std::string(text);
  };
  std::string why = "the step took " + seconds(ended - began);
  if (!b.slow_cause.empty()) why += ": " + b.slow_cause;
  if (began - b.due >= std::chrono::milliseconds(100))
    why += ", began " + seconds(began - b.due) + " late";
  view_.Note(
      NoteKind::kWarning, b.spec.name,
      std::to_string(missed) + (missed == 1 ? " period" : " periods") + " missed (" + why + ")");
}

// One clock period: the falling edge (the block reads its device), then the
// rising edge, after which the block's status for that reading is on its pins
// (Zolder writes its message when the clock is high and "--" when it is low).
void Runner::Period(Block& b) {
  const SignalHold hold;
  b.Refresh();
  b.inst->SetInput(0, block::kLow);
  DrainTrace();  // earlier lines are not this step's
  const auto t0 = Clock::now();
  b.inst->Step();
  const long long poll_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ++b.steps;
  std::vector<std::string> step_lines;
  DrainTrace(&step_lines);
  b.slow_cause =
      StepCause(step_lines,
                std::string(block::NumberText(
                                b.inst->User(static_cast<std::size_t>(ui::kInstanceElement)), '.')
                                .view()),
                b.Text("$Ip") + ":" + b.Text("$Port"));
  if (const long long bound = b.BoundMs(); bound > 0 && poll_ms > bound) {
    view_.Note(NoteKind::kWarning, b.spec.name,
               "step " + std::to_string(b.steps) + " blocked " + std::to_string(poll_ms) +
                   " ms, longer than the block's time-outs allow (" + std::to_string(bound) +
                   " ms)");
  }
  b.Refresh();
  b.inst->SetInput(0, block::kHigh);
  b.inst->Step();
  DrainTrace();
  PublishReading(b);
  DrainMqtt();
  DrainBridges();
  Show(b, poll_ms);
}

void Runner::Run(const RunLimits& limits) {
  const auto start = Clock::now();
  const auto deadline = limits.for_ms >= 0 ? start + std::chrono::milliseconds(limits.for_ms)
                                           : Clock::time_point::max();
  if (mqtt_) {
    std::vector<MqttDevice> devices;
    for (const auto& b : blocks_) {
      if (b->description != nullptr) {
        devices.push_back({b->spec.name, b->label, b->description->values,
                           std::chrono::milliseconds(b->spec.period_ms)});
      }
    }
    std::string error;
    publisher_ = MqttPublisher::Start(*mqtt_, std::move(devices), error);
    if (!publisher_) view_.Note(NoteKind::kWarning, "", error + "; nothing is published");
  }
  if (web_spec_) StartWeb();
  for (auto& b : blocks_) Bridge(*b);
  DrainBridges();
  if (view_.mode() != ViewMode::kJson) Announce();
  {
    const SignalHold hold;
    // Every block's SimStart before any step, as the host starts a run.
    for (auto& b : blocks_) {
      b->Refresh();
      b->inst->SimStart();
    }
    for (auto& b : blocks_) {
      // A first step with the clock high, so the first period's fall is an edge.
      b->Refresh();
      b->inst->SetInput(0, block::kHigh);
      b->inst->Step();
      b->due = start;
      b->done = false;
    }
    DrainTrace();
  }
  while (!StopRequested()) {
    Block* next = nullptr;
    for (auto& b : blocks_) {
      if (!b->done && (next == nullptr || b->due < next->due)) next = b.get();
    }
    if (next == nullptr) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (now < next->due) {
      const auto until = std::min(next->due, deadline);
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
      DrainTrace();
      DrainMqtt();
      DrainBridges();
      view_.Tick();
      continue;
    }
    Period(*next);
    const auto ended = Clock::now();
    if (limits.steps > 0 && next->steps >= limits.steps) next->done = true;
    const NextDue beat =
        Reschedule(next->due, std::chrono::milliseconds(next->spec.period_ms), ended);
    if (beat.missed > 0 && !next->done) Missed(*next, beat.missed, now, ended);
    next->due = beat.due;
  }
  const SignalHold hold;
  for (auto& b : blocks_) b->inst->SimStop();
  for (auto& b : blocks_) Unbridge(*b);
  DrainTrace();
  DrainMqtt();
  DrainBridges();
  if (publisher_) {
    const bool connected = publisher_->State() == "ok";
    publisher_.reset();  // offline, then the goodbye
    if (connected) view_.Note(NoteKind::kInfo, "", "mqtt: offline, disconnected");
  }
  web_.reset();
  view_.Note(NoteKind::kInfo, "",
             std::string(StopRequested() ? "stop requested: " : "") + "SimStop called for " +
                 std::to_string(blocks_.size()) + (blocks_.size() == 1 ? " block" : " blocks"));
}

// One line per block at the start: what it reads, how often, and where its
// readings go.
void Runner::Announce() {
  const int year = platform::Now().year;
  for (const auto& b : blocks_) {
    std::string line = b->label;
    if (b->description != nullptr) {
      if (!b->spec.serial.empty()) {
        line += ", serial device ";
        line += b->spec.serial;
      } else {
        std::string address;
        for (const ui::Control* c : AddressBoxes(*b->form)) {
          if (!address.empty()) address += '.';
          address += block::NumberText(b->inst->User(static_cast<std::size_t>(c->element)), '.')
                         .view();
        }
        line += ", device ";
        line += address;
        line += ':';
        line += block::NumberText(b->Setting("Port"), '.').view();
      }
    }
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) of some
    // "text" + std::string&& at -O2.
    line += ", every ";
    line += PeriodText(b->spec.period_ms);
    if (b->description != nullptr) {
      if (b->Checked()) {
        for (const std::string& part :
             {std::string(", database "), b->Text("$Usr"), std::string("@"), b->Text("$Ip"),
              std::string(":"), b->Text("$Port"), std::string("/"), b->Text("$Serv"),
              std::string(" table "), b->Text("$Tbl"), std::string("_"), std::to_string(year)})
          line += part;
      } else {
        line += ", no database (SQL off)";
      }
    }
    if (mqtt_) {
      line += ", broker ";
      line += BrokerAddress(*mqtt_);
    }
    view_.Note(NoteKind::kInfo, b->spec.name, line);
  }
}

void Runner::Bridge(Block& b) {
  if (b.spec.serial.empty()) return;
  bridge::BridgeOptions o;
  o.device = b.spec.serial;
  o.mode = bridge::ParseModeChoice(b.spec.serial_mode).value_or(bridge::ModeChoice{});
  // "auto" tries first the mode of the meter the block is set up for.
  const ui::Control* box = ui::Find(*b.form, "DSMRCheckBox");
  o.dsmr45_first = box != nullptr && b.inst->User(static_cast<std::size_t>(box->element)) == 1.0L;
  o.report_first_failure = false;  // among the warnings at the start
  std::string error;
  b.bridge = bridge::Bridge::Start(o, error);
  if (!b.bridge) {
    view_.Note(NoteKind::kWarning, b.spec.name,
               "serial device " + o.device + " cannot be served on 127.0.0.1: " + error);
    return;
  }
  // The block reads the bridge; its own address and port come back at the end.
  const auto set = [&](const ui::Control* c, block::Wide v) {
    if (c == nullptr) return;
    const auto e = static_cast<std::size_t>(c->element);
    b.bridged.emplace_back(e, b.inst->User(e));
    b.inst->SetUser(e, v);
  };
  const block::Wide loopback[4] = {127, 0, 0, 1};
  const auto boxes = AddressBoxes(*b.form);
  for (std::size_t i = 0; i < boxes.size() && i < 4; ++i) set(boxes[i], loopback[i]);
  set(FindControl(*b.form, "Port", ui::Kind::kEdit), b.bridge->port());
}

void Runner::Unbridge(Block& b) {
  if (!b.bridge) return;
  for (const auto& [element, value] : b.bridged) b.inst->SetUser(element, value);
  b.bridged.clear();
  for (const bridge::BridgeEvent& e : b.bridge->TakeEvents())
    view_.Note(e.warning ? NoteKind::kWarning : NoteKind::kInfo, b.spec.name, e.text);
  b.bridge.reset();
}

void Runner::DrainBridges() {
  for (auto& b : blocks_) {
    if (!b->bridge) continue;
    for (const bridge::BridgeEvent& e : b->bridge->TakeEvents())
      view_.Note(e.warning ? NoteKind::kWarning : NoteKind::kInfo, b->spec.name, e.text);
  }
}

void Runner::Configure(const std::string& name) {
  for (auto& b : blocks_) {
    if (b->spec.name == name) {
      b->inst->Configure();
      return;
    }
  }
  throw DiagramError("no block named \"" + name + "\"");
}

std::vector<std::string> Runner::NamedSettings(const std::string& name) const {
  std::vector<std::string> named;
  for (const auto& b : blocks_) {
    if (b->spec.name != name) continue;
    for (const auto& s : b->spec.settings) named.push_back(s.name);
  }
  return named;
}

block::Wide BlockSetup::Setting(std::string_view control) const {
  if (description == nullptr) return 0;
  const ui::Control* c = FindControl(description->form(), control, ui::Kind::kEdit);
  if (c == nullptr) c = FindControl(description->form(), control, ui::Kind::kCheckBox);
  const auto e = c == nullptr ? user.size() : static_cast<std::size_t>(c->element);
  return e < user.size() ? user[e] : 0;
}

std::string BlockSetup::Text(const std::string& pin) const {
  const auto t = texts.find(pin);
  return t == texts.end() ? std::string() : t->second;
}

std::vector<BlockSetup> Runner::Setups() const {
  std::vector<BlockSetup> setups;
  for (const auto& b : blocks_) {
    BlockSetup s;
    s.name = b->spec.name;
    s.label = b->label;
    s.description = b->description;
    s.serial = b->spec.serial;
    s.serial_mode = b->spec.serial_mode;
    for (std::size_t e = 0; e < kUserElements; ++e) s.user.push_back(b->inst->User(e));
    for (const auto& [slot, text] : b->texts) {
      if (slot < b->inst->inputs()) s.texts[b->inst->input_name(slot)] = text;
    }
    setups.push_back(std::move(s));
  }
  return setups;
}

DiagramState Runner::State() const {
  DiagramState state;
  for (const auto& b : blocks_) {
    BlockState& s = state[b->spec.name];
    for (std::size_t e = 0; e < kUserElements; ++e) s[e] = b->inst->User(e);
  }
  return state;
}

void Runner::Serve(const WebSpec& spec, const std::optional<PriceSpec>& prices) {
  CheckWeb(spec);
  web_spec_ = spec;
  prices_ = prices;
}

void Runner::StartWeb() {
  std::vector<WebBlock> blocks;
  for (const auto& b : blocks_) {
    WebBlock w;
    w.name = b->spec.name;
    w.plugin = b->label;
    w.description = b->description;
    w.table = WebTable{b->Text("$Ip"),  b->Text("$Port"), b->Text("$Usr"),
                       b->Text("$Pwd"), b->Text("$Serv"), b->Text("$Tbl")};
    blocks.push_back(std::move(w));
  }
  std::string error;
  web_ = WebServer::Start(*web_spec_, std::move(blocks), prices_, error);
  if (!web_) {
    view_.Note(NoteKind::kWarning, "", "web: " + error + "; no page is served");
    return;
  }
  view_.Note(NoteKind::kInfo, "",
             "web: serving http://" + web_spec_->host + ":" + std::to_string(web_->port()) + "/");
}

// A copy of the block's reading for the page; the server never holds a step up.
void Runner::FeedWeb(const Block& b, const StepView& v) {
  WebBlock w;
  w.name = b.spec.name;
  w.plugin = b.label;
  w.description = b.description;
  const bool up = b.status_out && (b.inst->Output(*b.status_out) == 0 || b.OnlyTheLogFailed());
  long long spool = -1;
  if (b.description != nullptr && b.Checked()) {
    const log::SpoolSummary sum =
        log::SummarizeSpool(b.description->name, b.Text("$Tbl"), kSpoolCount);
    if (sum.state == log::SpoolSummary::State::kReadable)
      spool = static_cast<long long>(sum.rows + sum.side);
  }
  web_->Update(ReadingOf(w, v, up, b.StatusText().value_or(""), spool));
}

}  // namespace tamrix::host
