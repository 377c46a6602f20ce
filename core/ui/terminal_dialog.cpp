// The setup form in the controlling terminal, with ncurses' form library.
// Rows follow the dialog's layout: controls whose tops lie close together
// share a line, left to right; Tab and Shift+Tab follow the dialog's Tab order.
#include <curses.h>
#include <form.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ui/dialog.h"

namespace tamrix::ui {
namespace {

constexpr int kRowTolerancePx = 12;
constexpr int kFirstRow = 2;
constexpr int kLeftColumn = 2;
constexpr int kCtrlC = 3;  // raw mode: Ctrl-C arrives as a key, not as SIGINT
constexpr int kEscape = 27;

constexpr const char kLegend[] =
    "Tab/\u2191\u2193 move \u00b7 digits type \u00b7 Del delete \u00b7 Enter on OK/Cancel \u00b7 "
    "Esc = Cancel";
// For a terminal whose locale cannot show the arrows and dots.
constexpr const char kAsciiLegend[] =
    "Tab/Up/Down move - digits type - Del delete - Enter on OK/Cancel - Esc = Cancel";

struct Item {
  std::size_t control;
  int top, left;  // on the form, in pixels
  int row = 0, column = 0;
};

/// The control's top left corner relative to the form's client area.
std::pair<int, int> Absolute(const FormLayout& f, const Control& c) {
  int top = c.top, left = c.left;
  for (std::string_view parent = c.parent; !parent.empty();) {
    const Control* p = Find(f, parent);
    top += p->top;
    left += p->left;
    parent = p->parent;
  }
  return {top, left};
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct ScreenCloser {
  void operator()(SCREEN* s) const noexcept {
    endwin();
    delscreen(s);
  }
};

class TerminalForm {
 public:
  TerminalForm(FormState& state, bool utf8) : state_(state), f_(state.form()), utf8_(utf8) {}

  ~TerminalForm() {
    if (form_ != nullptr) {
      unpost_form(form_);
      free_form(form_);
    }
    for (FIELD* field : fields_) {
      if (field != nullptr) free_field(field);
    }
  }
  TerminalForm(const TerminalForm&) = delete;
  TerminalForm& operator=(const TerminalForm&) = delete;

  /// Whether the form was left with Ctrl-C.
  bool interrupted() const noexcept { return interrupted_; }

  DialogResult Run() {
    Layout();
    if (!Build()) return DialogResult::kNotShown;
    const std::vector<std::string_view> sequence = TabSequence(f_);
    std::size_t focus = 0;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      if (sequence[i] == f_.initial_focus) focus = i;
    }
    for (;;) {
      const Control& c = *Find(f_, sequence[focus]);
      Draw(c);
      const int ch = getch();
      // Before the box's key filter, which refuses Esc: here it is never typed
      // into a box but cancels the form, wherever the selection is. A terminal
      // that went away (ERR for a blocking read) cancels too.
      if (ch == kCtrlC || ch == kEscape || ch == ERR) {
        interrupted_ = ch == kCtrlC;
        return DialogResult::kCancel;
      }
      if (ch == '\t' || ch == KEY_DOWN) {
        Sync();
        focus = (focus + 1) % sequence.size();
      } else if (ch == KEY_BTAB || ch == KEY_UP) {
        Sync();
        focus = (focus + sequence.size() - 1) % sequence.size();
      } else if (c.kind == Kind::kEdit) {
        if (!EditKey(ch)) return DialogResult::kCancel;
      } else if (c.kind == Kind::kCheckBox && ch == ' ') {
        state_.set_checked(c.name, !state_.checked(c.name));
      } else if (c.kind == Kind::kButton &&
                 (ch == ' ' || ch == '\n' || ch == '\r' || ch == KEY_ENTER)) {
        if (c.role == Role::kCancel) return DialogResult::kCancel;
        Sync();
        if (const std::optional<Refusal> refusal = state_.Check()) {
          if (!Message(refusal->message)) return DialogResult::kCancel;
          focus = static_cast<std::size_t>(
              std::find(sequence.begin(), sequence.end(), refusal->control) - sequence.begin());
          continue;
        }
        return DialogResult::kOk;
      }
    }
  }

 private:
  void Layout() {
    for (std::size_t i = 0; i < f_.controls.size(); ++i) {
      const Control& c = f_.controls[i];
      const bool shown = c.kind != Kind::kGroupBox || !c.caption.empty();
      if (!shown || (c.kind == Kind::kLabel && c.caption.empty() && c.role != Role::kIdLabel)) {
        continue;
      }
      const auto [top, left] = Absolute(f_, c);
      items_.push_back({i, top, left});
    }
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return a.top < b.top; });
    int row = kFirstRow, row_top = items_.empty() ? 0 : items_.front().top;
    for (Item& item : items_) {
      if (item.top - row_top > kRowTolerancePx) {
        ++row;
        row_top = item.top;
      }
      item.row = row;
    }
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return a.row != b.row ? a.row < b.row : a.left < b.left;
    });
    int column = kLeftColumn, last_row = -1;
    for (Item& item : items_) {
      if (item.row != last_row) column = kLeftColumn;
      last_row = item.row;
      item.column = column;
      column += Width(f_.controls[item.control]) + 1;
    }
  }

  int Width(const Control& c) const {
    switch (c.kind) {
      case Kind::kEdit:
        return c.max_length + 2;  // [digits]
      case Kind::kCheckBox:
        return static_cast<int>(c.caption.size()) + 4;  // [x] caption
      case Kind::kButton:
        return static_cast<int>(c.caption.size()) + 4;  // < caption >
      default:
        return static_cast<int>(Caption(c).size());
    }
  }

  std::string Caption(const Control& c) const {
    return c.role == Role::kIdLabel ? state_.id_label() : std::string(c.caption);
  }

  bool Build() {
    fields_.assign(f_.controls.size(), nullptr);
    std::vector<FIELD*> list;
    for (const Item& item : items_) {
      const Control& c = f_.controls[item.control];
      if (c.kind != Kind::kEdit) continue;
      FIELD* field = new_field(1, c.max_length, item.row, item.column + 1, 0, 0);
      if (field == nullptr) return false;
      fields_[item.control] = field;
      field_opts_off(field, O_AUTOSKIP);
      set_field_back(field, A_UNDERLINE);
      set_field_buffer(field, 0, state_.Text(c.name).c_str());
      list.push_back(field);
    }
    list.push_back(nullptr);
    form_list_ = list;
    form_ = new_form(form_list_.data());
    if (form_ == nullptr) return false;
    if (post_form(form_) != E_OK) return false;
    form_driver(form_, REQ_INS_MODE);
    return true;
  }

  void Draw(const Control& focused) {
    mvaddstr(0, kLeftColumn, state_.caption().c_str());
    // On the terminal's last line, where a taller form does not reach it.
    mvaddstr(LINES - 1, 0, utf8_ ? kLegend : kAsciiLegend);
    for (const Item& item : items_) {
      const Control& c = f_.controls[item.control];
      const bool has_focus = &c == &focused;
      switch (c.kind) {
        case Kind::kEdit:
          set_field_back(fields_[item.control], has_focus ? A_REVERSE : A_UNDERLINE);
          mvaddch(item.row, item.column, '[');
          mvaddch(item.row, item.column + 1 + c.max_length, ']');
          break;
        case Kind::kCheckBox:
          if (has_focus) attron(A_REVERSE);
          mvprintw(item.row, item.column, "[%c] %.*s", state_.checked(c.name) ? 'x' : ' ',
                   static_cast<int>(c.caption.size()), c.caption.data());
          attroff(A_REVERSE);
          break;
        case Kind::kButton:
          if (has_focus) attron(A_REVERSE);
          mvprintw(item.row, item.column, "< %.*s >", static_cast<int>(c.caption.size()),
                   c.caption.data());
          attroff(A_REVERSE);
          break;
        default:
          mvaddstr(item.row, item.column, Caption(c).c_str());
          break;
      }
    }
    for (const Item& item : items_) {
      const Control& c = f_.controls[item.control];
      if (&c != &focused) continue;
      if (c.kind == Kind::kEdit) {
        if (current_field(form_) != fields_[item.control]) {
          // At the start, where the first digit typed replaces the text (O_BLANK),
          // as Tab into a Windows edit box selects its text.
          set_current_field(form_, fields_[item.control]);
          form_driver(form_, REQ_BEG_FIELD);
        }
        pos_form_cursor(form_);
      } else {
        move(item.row, item.column + 1);
      }
    }
    refresh();
  }

  /// One key in the selected box; false when the form is to close (Ctrl-C
  /// in the message box).
  bool EditKey(int ch) {
    switch (ch) {
      case KEY_LEFT:
        form_driver(form_, REQ_PREV_CHAR);
        return true;
      case KEY_RIGHT:
        form_driver(form_, REQ_NEXT_CHAR);
        return true;
      case KEY_HOME:
        form_driver(form_, REQ_BEG_LINE);
        return true;
      case KEY_END:
        form_driver(form_, REQ_END_LINE);
        return true;
      case KEY_DC:
        form_driver(form_, REQ_DEL_CHAR);
        return true;
      default:
        break;
    }
    // Backspace and Enter produce characters, which the filter refuses.
    const bool character = (ch >= 0 && ch <= 255) || ch == KEY_BACKSPACE || ch == KEY_ENTER;
    if (!character) return true;  // other function keys produce none
    if (ch <= 255 && KeyPasses(static_cast<char>(ch))) {
      form_driver(form_, ch);  // a full box refuses it silently
    } else if (!Message(std::string(kInvalidKeyMessage))) {
      return false;
    }
    return true;
  }

  /// Copies the boxes' texts into the form state.
  void Sync() {
    form_driver(form_, REQ_VALIDATION);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == nullptr) continue;
      std::string text = field_buffer(fields_[i], 0);
      text.erase(text.find_last_not_of(' ') + 1);
      state_.SetText(f_.controls[i].name, std::move(text));
    }
  }

  /// A message box with an OK button; Enter, Space or Esc closes it. False
  /// when Ctrl-C closed it (or the terminal went away): the form goes too.
  bool Message(const std::string& text) {
    const int width = static_cast<int>(text.size()) + 4;
    const int row = static_cast<int>(items_.empty() ? kFirstRow : items_.back().row) + 2;
    WINDOW* box = newwin(4, width, row, kLeftColumn);
    if (box == nullptr) return true;
    ::box(box, 0, 0);
    mvwaddstr(box, 1, 2, text.c_str());
    mvwaddstr(box, 2, width / 2 - 3, "< OK >");
    keypad(box, TRUE);
    wrefresh(box);
    int ch = 0;
    for (;;) {
      ch = wgetch(box);
      if (ch == '\n' || ch == '\r' || ch == ' ' || ch == KEY_ENTER || ch == kEscape ||
          ch == kCtrlC || ch == ERR)
        break;
    }
    werase(box);
    wrefresh(box);
    delwin(box);
    touchwin(stdscr);
    refresh();
    if (ch == kCtrlC) interrupted_ = true;
    return ch != kCtrlC && ch != ERR;
  }

  FormState& state_;
  const FormLayout& f_;
  std::vector<Item> items_;
  std::vector<FIELD*> fields_;  // per control; edit boxes only
  std::vector<FIELD*> form_list_;
  FORM* form_ = nullptr;
  bool utf8_;
  bool interrupted_ = false;
};

/// LC_CTYPE from the environment while the form is shown (ncurses needs it for
/// UTF-8), and back to what the host had after; the other categories stay.
class CharacterLocale {
 public:
  CharacterLocale() {
    if (const char* now = std::setlocale(LC_CTYPE, nullptr)) saved_ = now;
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    utf8_ = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0);
  }
  ~CharacterLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  CharacterLocale(const CharacterLocale&) = delete;
  CharacterLocale& operator=(const CharacterLocale&) = delete;
  bool utf8() const noexcept { return utf8_; }

 private:
  std::string saved_ = "C";
  bool utf8_ = false;
};

}  // namespace

DialogResult ShowDialog(FormState& state) {
  // Only a user at a terminal can answer; without one nothing is shown.
  std::unique_ptr<std::FILE, FileCloser> tty(std::fopen("/dev/tty", "r+"));
  if (!tty || ::isatty(::fileno(tty.get())) == 0) return DialogResult::kNotShown;
  const CharacterLocale locale;
  DialogResult result = DialogResult::kNotShown;
  bool interrupted = false;
  {
    std::unique_ptr<SCREEN, ScreenCloser> screen(newterm(nullptr, tty.get(), tty.get()));
    if (!screen) return DialogResult::kNotShown;
    set_term(screen.get());
    raw();  // Ctrl-C as a key: it cancels the form instead of ending the host
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(50);
    TerminalForm form(state, locale.utf8());
    result = form.Run();
    interrupted = form.interrupted();
  }
  if (interrupted) {
    // After the screen is gone, so the line stays in the terminal.
    std::fputs("Ctrl-C: setup cancelled, nothing stored\n", tty.get());
    std::fflush(tty.get());
  }
  return result;
}

}  // namespace tamrix::ui
