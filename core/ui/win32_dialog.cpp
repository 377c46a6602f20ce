// The setup form as a modal Win32 dialog, built in code from the form's table.
#include <windows.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ui/dialog.h"

namespace tamrix::ui {
namespace {

// Registered for each showing by ShowDialog, with GroupBoxProc as its procedure.
constexpr const char* kGroupBoxClass = "TamrixGroupBox";
constexpr COLORREF kSilverRgb = RGB(192, 192, 192);

// Finds the module that holds this function from its own address, without taking a reference.
// Class registration and window creation use this module's instance.
HMODULE ThisModule() noexcept {
  HMODULE module = nullptr;
  ::GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

/// Message box title: the plug-in's file name without its extension, as a
/// host names the application a message comes from.
std::string ModuleTitle() {
  char path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(ThisModule(), path, MAX_PATH);
  std::string name(path, n);
  // When there is no slash, npos + 1 wraps to 0 and the whole string is kept.
  name = name.substr(name.find_last_of("\\/") + 1);
  // Cuts at the first dot, so "Blocks.v2.dll" gives "Blocks". If GetModuleFileNameA fails, n is 0
  // and the title is empty.
  return name.substr(0, name.find('.'));
}

// Releases a GDI object on every path.
struct GdiDeleter {
  void operator()(void* object) const noexcept { ::DeleteObject(static_cast<HGDIOBJ>(object)); }
};
using GdiHandle = std::unique_ptr<void, GdiDeleter>;

// State for one showing, passed as the form's creation parameter and kept in its user data. Window
// procedures reach it through DialogOf, and done and result end ShowDialog's message loop.
struct Dialog {
  FormState* state = nullptr;
  std::string title;
  HWND form = nullptr;
  // Indexed like the table, so index i is the window whose id is kFirstControlId + i.
  std::vector<HWND> controls;  // per control of the table
  GdiHandle form_font, arial_font;
  GdiHandle form_brush, info_brush, silver_brush;
  bool done = false;
  // Only Ok sets kOk; the Cancel button and WM_CLOSE leave this value.
  DialogResult result = DialogResult::kCancel;

  const FormLayout& layout() const { return state->form(); }

  int IndexOf(HWND hwnd) const {
    for (std::size_t i = 0; i < controls.size(); ++i) {
      if (controls[i] == hwnd) return static_cast<int>(i);
    }
    // -1 for any window not in the table, the form itself included.
    return -1;
  }

  /// The colour a control paints its background with: its own, or its parent's.
  Colour EffectiveColour(int index) const {
    const FormLayout& f = layout();
    while (index >= 0) {
      const Control& c = f.controls[static_cast<std::size_t>(index)];
      // Walks up parent by parent until a control has its own colour. For example, an edit box
      // with kParent inside a kSilver group box gets kSilver.
      if (c.colour != Colour::kParent) return c.colour;
      index = -1;
      for (std::size_t i = 0; i < f.controls.size(); ++i) {
        // The last control with the parent's name wins; an empty parent normally matches no
        // control, which ends the walk at the form's colour.
        if (f.controls[i].name == c.parent) index = static_cast<int>(i);
      }
    }
    return f.colour;
  }

  // Returns the brush and writes its colour to rgb for SetBkColor. The system colour brushes are
  // not owned here; the three GdiHandle brushes are. kActiveCaption and any other unlisted value
  // take the form brush.
  HBRUSH Brush(Colour colour, COLORREF& rgb) const {
    switch (colour) {
      case Colour::kInfoBk:
        rgb = ::GetSysColor(COLOR_INFOBK);
        return static_cast<HBRUSH>(info_brush.get());
      case Colour::kSilver:
        rgb = kSilverRgb;
        return static_cast<HBRUSH>(silver_brush.get());
      case Colour::kWindow:
        rgb = ::GetSysColor(COLOR_WINDOW);
        return ::GetSysColorBrush(COLOR_WINDOW);
      case Colour::kButtonFace:
        rgb = ::GetSysColor(COLOR_BTNFACE);
        return ::GetSysColorBrush(COLOR_BTNFACE);
      default:
        rgb = ::GetSysColor(COLOR_ACTIVECAPTION);
        return static_cast<HBRUSH>(form_brush.get());
    }
  }

  /// Copies what the user typed and checked into the form state.
  void ReadBack() {
    const FormLayout& f = layout();
    for (std::size_t i = 0; i < f.controls.size(); ++i) {
      const Control& c = f.controls[i];
      if (c.kind == Kind::kEdit) {
        const int length = ::GetWindowTextLengthA(controls[i]);
        // One extra byte for the terminator that GetWindowTextA writes.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        const int got = ::GetWindowTextA(controls[i], text.data(), length + 1);
        // Trimmed to what was actually copied, which can be less than the reported length, or
        // nothing on failure.
        text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
        state->SetText(c.name, std::move(text));
      } else if (c.kind == Kind::kCheckBox) {
        state->set_checked(c.name, ::SendMessageA(controls[i], BM_GETCHECK, 0, 0) == BST_CHECKED);
      }
    }
  }

  void Ok() {
    // The controls are read back first so that Check sees what was typed.
    ReadBack();
    if (const std::optional<Refusal> refusal = state->Check()) {
      ::MessageBoxA(form, refusal->message.c_str(), title.c_str(), MB_OK);
      // Focuses and selects the refused box so the next digit replaces its text. done stays false,
      // so the dialog stays open.
      for (std::size_t i = 0; i < controls.size(); ++i) {
        if (layout().controls[i].name == refusal->control) {
          ::SetFocus(controls[i]);
          ::SendMessageA(controls[i], EM_SETSEL, 0, -1);
        }
      }
      return;
    }
    result = DialogResult::kOk;
    done = true;
  }
};

Dialog* DialogOf(HWND hwnd) noexcept {
  // Works from any control: GA_ROOT reaches the top-level form, whose user data FormProc set at
  // WM_NCCREATE.
  return reinterpret_cast<Dialog*>(
      ::GetWindowLongPtrA(::GetAncestor(hwnd, GA_ROOT), GWLP_USERDATA));
}

// The EDIT class's own procedure, taken from the first box subclassed and then used as the base
// procedure of every edit box.
WNDPROC g_edit_proc = nullptr;

// The key filter on every edit box. Enter and Esc are asked for here, so that
// the dialog manager hands them to the box (and its filter) instead of closing.
LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // For WM_GETDLGCODE, a non-zero lp points to the message the dialog manager is asking about.
  if (msg == WM_GETDLGCODE && lp != 0) {
    const MSG* m = reinterpret_cast<const MSG*>(lp);
    if ((m->message == WM_KEYDOWN || m->message == WM_CHAR) &&
        (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE)) {
      // Adds DLGC_WANTMESSAGE to the edit's own code, so its other handling still applies.
      return DLGC_WANTMESSAGE | ::CallWindowProcA(g_edit_proc, hwnd, msg, wp, lp);
    }
  }
  if (msg == WM_CHAR && !KeyPasses(static_cast<char>(wp & 0xFF))) {
    Dialog* d = DialogOf(hwnd);
    ::MessageBoxA(d != nullptr ? d->form : hwnd, std::string(kInvalidKeyMessage).c_str(),
                  d != nullptr ? d->title.c_str() : "", MB_OK);
    // Returning without calling the edit procedure drops the character.
    return 0;
  }
  return ::CallWindowProcA(g_edit_proc, hwnd, msg, wp, lp);
}

// Answers WM_CTLCOLORSTATIC for a table control by setting its effective background colour and
// black text on the DC, and returns the brush to fill with. Windows outside the table get 0.
LRESULT ColourMessage(HWND hwnd, WPARAM wp, LPARAM lp) {
  Dialog* d = DialogOf(hwnd);
  const int index = d != nullptr ? d->IndexOf(reinterpret_cast<HWND>(lp)) : -1;
  if (index < 0) return 0;
  COLORREF rgb = 0;
  HBRUSH brush = d->Brush(d->EffectiveColour(index), rgb);
  HDC dc = reinterpret_cast<HDC>(wp);
  ::SetBkColor(dc, rgb);
  ::SetTextColor(dc, RGB(0, 0, 0));
  return reinterpret_cast<LRESULT>(brush);
}

// A group box that fills its area with its colour and draws a frame like the
// forms' group boxes; it passes its children's notifications on to the form.
LRESULT CALLBACK GroupBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      // Passed on to the form so that controls inside a group box, including nested ones, still
      // reach FormProc's WM_COMMAND and colour handling.
      return ::SendMessageA(::GetParent(hwnd), msg, wp, lp);
    case WM_ERASEBKGND: {
      RECT r;
      ::GetClientRect(hwnd, &r);
      HBRUSH brush = reinterpret_cast<HBRUSH>(
          ::SendMessageA(::GetParent(hwnd), WM_CTLCOLORSTATIC, wp, reinterpret_cast<LPARAM>(hwnd)));
      if (brush != nullptr) ::FillRect(reinterpret_cast<HDC>(wp), &r, brush);
      // Returning 1 reports the background as erased.
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      RECT client;
      ::GetClientRect(hwnd, &client);
      HGDIOBJ old_font =
          ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(hwnd, WM_GETFONT, 0, 0)));
      TEXTMETRICA tm{};
      ::GetTextMetricsA(dc, &tm);
      // Places the frame's top at half the text height so the caption sits on the line; for
      // example, tmHeight 16 gives 7.
      const LONG top = tm.tmHeight / 2 - 1;
      RECT light{client.left + 1, top + 1, client.right, client.bottom};
      ::FrameRect(dc, &light, ::GetSysColorBrush(COLOR_BTNHIGHLIGHT));
      // A light frame one pixel down and to the right of a dark one gives an etched edge.
      RECT dark{client.left, top, client.right - 1, client.bottom - 1};
      ::FrameRect(dc, &dark, ::GetSysColorBrush(COLOR_BTNSHADOW));
      const int length = ::GetWindowTextLengthA(hwnd);
      if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        ::GetWindowTextA(hwnd, text.data(), length + 1);
        ::SendMessageA(::GetParent(hwnd), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                       reinterpret_cast<LPARAM>(hwnd));
        ::SetBkMode(dc, OPAQUE);
        ::TextOutA(dc, 8, 0, text.c_str(), length);
      }
      ::SelectObject(dc, old_font);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETFONT:
      ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(wp));
      return 0;
    case WM_GETFONT:
      return ::GetWindowLongPtrA(hwnd, GWLP_USERDATA);
    default:
      return ::DefWindowProcA(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_NCCREATE stores the Dialog passed as CreateWindowExA's last argument, so earlier
  // messages skip every step that needs it.
  Dialog* d = reinterpret_cast<Dialog*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE:
      ::SetWindowLongPtrA(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lp)->lpCreateParams));
      break;
    case WM_NCCALCSIZE: {
      // The form's inner border: the client area lies that far inside the frame.
      const LRESULT r = ::DefWindowProcA(hwnd, msg, wp, lp);
      if (d != nullptr) {
        RECT* rect =
            wp ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] : reinterpret_cast<RECT*>(lp);
        ::InflateRect(rect, -d->layout().border_width, -d->layout().border_width);
      }
      return r;
    }
    case WM_NCPAINT: {
      ::DefWindowProcA(hwnd, msg, wp, lp);
      if (d != nullptr) {
        // Paint the inner border in the form's colour.
        HDC dc = ::GetWindowDC(hwnd);
        RECT window, client;
        ::GetWindowRect(hwnd, &window);
        ::GetClientRect(hwnd, &client);
        ::MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&client), 2);
        ::OffsetRect(&client, -window.left, -window.top);
        RECT ring = client;
        ::InflateRect(&ring, d->layout().border_width, d->layout().border_width);
        ::ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
        ::FillRect(dc, &ring, static_cast<HBRUSH>(d->form_brush.get()));
        ::ReleaseDC(hwnd, dc);
      }
      return 0;
    }
    case WM_ERASEBKGND:
      if (d != nullptr) {
        RECT r;
        ::GetClientRect(hwnd, &r);
        ::FillRect(reinterpret_cast<HDC>(wp), &r, static_cast<HBRUSH>(d->form_brush.get()));
        return 1;
      }
      break;
    case WM_CTLCOLORSTATIC:
      return ColourMessage(hwnd, wp, lp);
    case WM_COMMAND:
      if (d != nullptr && HIWORD(wp) == BN_CLICKED) {
        // Control ids are kFirstControlId plus the table index, so id 100 is the first control.
        // Ids outside the table, such as IDOK from Enter, do nothing.
        const int id = LOWORD(wp) - kFirstControlId;
        if (id >= 0 && static_cast<std::size_t>(id) < d->controls.size()) {
          const Role role = d->layout().controls[static_cast<std::size_t>(id)].role;
          if (role == Role::kOk) d->Ok();
          // Cancel only ends the loop; result stays kCancel.
          if (role == Role::kCancel) d->done = true;
        }
      }
      // IDOK and IDCANCEL from the dialog manager (Enter, Esc) close nothing.
      return 0;
    case WM_CLOSE:
      // Only ends the loop; the window is destroyed by WindowGuard when ShowDialog returns.
      if (d != nullptr) d->done = true;
      return 0;
    default:
      break;
  }
  // Everything else goes to DefDlgProcA, which needs the DLGWINDOWEXTRA bytes the class reserves.
  return ::DefDlgProcA(hwnd, msg, wp, lp);
}

// Registers a window class for the length of the dialog.
class WindowClass {
 public:
  WindowClass(const char* name, WNDPROC proc, int extra, HINSTANCE instance)
      : name_(name), instance_(instance) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.cbWndExtra = extra;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.lpszClassName = name;
    // Registration fails when a class of this name already exists for the instance; ok() is then
    // false, and only a class this object registered is unregistered.
    registered_ = ::RegisterClassA(&wc) != 0;
  }
  ~WindowClass() {
    if (registered_) ::UnregisterClassA(name_, instance_);
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  bool ok() const { return registered_; }

 private:
  const char* name_;
  HINSTANCE instance_;
  bool registered_ = false;
};

HFONT MakeFont(int height, bool bold, const char* face) {
  // As with CreateFontA, a negative height requests that character height in pixels. The ANSI
  // charset matches the A-suffixed text calls used throughout.
  return ::CreateFontA(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, face);
}

SIZE TextSize(HFONT font, const std::string& text) {
  SIZE size{0, 0};
  HDC dc = ::GetDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  if (!text.empty())
    ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  // The width comes from the text extent and the height from the font's tmHeight, so an empty
  // label is zero wide but one line tall.
  size.cy = tm.tmHeight;
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  return size;
}

// Creates each child of parent in Children order, at its table position relative to parent_hwnd,
// and records it in d.controls. It then recurses into group boxes so that their contents become
// their child windows.
void CreateChildren(Dialog& d, HINSTANCE instance, std::string_view parent, HWND parent_hwnd) {
  const FormLayout& f = d.layout();
  // Creation order is the z-order and the order Tab follows: tab stops first.
  for (std::size_t i : Children(f, parent)) {
    const Control& c = f.controls[i];
    HFONT font =
        static_cast<HFONT>(c.font == FontKind::kArial ? d.arial_font.get() : d.form_font.get());
    std::string text(c.caption);
    // The id label and edit boxes show the FormState's text rather than the table caption.
    if (c.role == Role::kIdLabel) text = d.state->id_label();
    if (c.kind == Kind::kEdit) text = d.state->Text(c.name);
    const char* cls = "STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    DWORD ex = 0;
    int width = c.width, height = c.height;
    switch (c.kind) {
      case Kind::kGroupBox:
        cls = kGroupBoxClass;
        style |= WS_CLIPCHILDREN;
        ex = WS_EX_CONTROLPARENT;
        break;
      case Kind::kLabel: {
        style |= SS_LEFT | SS_NOPREFIX;
        const SIZE size = TextSize(font, text);  // labels size themselves to their text
        width = size.cx;
        height = size.cy;
        break;
      }
      case Kind::kEdit:
        cls = "EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        ex = WS_EX_CLIENTEDGE;
        break;
      case Kind::kCheckBox:
        cls = "BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case Kind::kButton:
        cls = "BUTTON";
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
    }
    HWND hwnd = ::CreateWindowExA(
        ex, cls, text.c_str(), style, c.left, c.top, width, height, parent_hwnd,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + static_cast<int>(i))),
        instance, nullptr);
    // The exception leaves ShowDialog, and the window, owner and GDI guards release their
    // resources as the stack unwinds.
    if (hwnd == nullptr) throw std::runtime_error("control not created");
    d.controls[i] = hwnd;
    ::SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (c.kind == Kind::kEdit) {
      ::SendMessageA(hwnd, EM_LIMITTEXT, static_cast<WPARAM>(c.max_length), 0);
      // Narrow margins, so three digits fit the 25-pixel address boxes.
      ::SendMessageA(hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(1, 1));
      const auto previous = reinterpret_cast<WNDPROC>(
          ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditProc)));
      // Every box is subclassed, but only the first previous procedure is kept.
      if (g_edit_proc == nullptr) g_edit_proc = previous;
    }
    if (c.kind == Kind::kCheckBox && d.state->checked(c.name)) {
      ::SendMessageA(hwnd, BM_SETCHECK, BST_CHECKED, 0);
    }
    if (c.kind == Kind::kGroupBox) CreateChildren(d, instance, c.name, hwnd);
  }
}

// Destroys the form window on every path.
struct WindowGuard {
  HWND hwnd = nullptr;
  ~WindowGuard() {
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }
};

// Disables the host's window while the form is up, and gives it back.
struct OwnerGuard {
  HWND owner;
  explicit OwnerGuard(HWND o) : owner(o) {
    if (owner != nullptr) ::EnableWindow(owner, FALSE);
  }
  ~OwnerGuard() {
    if (owner != nullptr) ::EnableWindow(owner, TRUE);
  }
};

}  // namespace

// Registers both classes, builds the form and its children, then runs its own message loop until
// done is set. Classes, fonts, brushes and the window are released by their holders on return.
DialogResult ShowDialog(FormState& state) {
  const FormLayout& f = state.form();
  HINSTANCE instance = ThisModule();
  WindowClass form_class(kFormClass, &FormProc, DLGWINDOWEXTRA, instance);
  WindowClass group_class(kGroupBoxClass, &GroupBoxProc, 0, instance);
  // For example, a class still registered under the same name makes the dialog not shown.
  if (!form_class.ok() || !group_class.ok()) return DialogResult::kNotShown;

  Dialog d;
  d.state = &state;
  d.title = ModuleTitle();
  d.controls.assign(f.controls.size(), nullptr);
  d.form_font.reset(MakeFont(f.font_height, true, "Arial Narrow"));
  d.arial_font.reset(MakeFont(f.font_height, false, "Arial"));
  d.form_brush.reset(::CreateSolidBrush(::GetSysColor(COLOR_ACTIVECAPTION)));
  d.info_brush.reset(::CreateSolidBrush(::GetSysColor(COLOR_INFOBK)));
  d.silver_brush.reset(::CreateSolidBrush(kSilverRgb));

  const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;  // fixed frame, no border icons
  const DWORD ex = WS_EX_CONTROLPARENT;
  // The client size plus the border on both sides, which AdjustWindowRectEx then grows to the
  // outer window size. For example, a client 300 wide with a border of 4 asks for 308 before the
  // frame is added.
  RECT outer{0, 0, f.client_width + 2 * f.border_width, f.client_height + 2 * f.border_width};
  ::AdjustWindowRectEx(&outer, style, FALSE, ex);

  // The window active at opening is disabled while the form is up, which makes the form modal to
  // it.
  OwnerGuard owner(::GetActiveWindow());
  WindowGuard window;
  window.hwnd = ::CreateWindowExA(ex, kFormClass, state.caption().c_str(), style, f.left, f.top,
                                  outer.right - outer.left, outer.bottom - outer.top, owner.owner,
                                  nullptr, instance, &d);
  if (window.hwnd == nullptr) return DialogResult::kNotShown;
  d.form = window.hwnd;
  ::SendMessageA(d.form, WM_SETFONT, reinterpret_cast<WPARAM>(d.form_font.get()), FALSE);
  CreateChildren(d, instance, "", d.form);

  ::ShowWindow(d.form, SW_SHOW);
  for (std::size_t i = 0; i < f.controls.size(); ++i) {
    // When no control has the initial_focus name, focus is not set here.
    if (f.controls[i].name == f.initial_focus) ::SetFocus(d.controls[i]);
  }
  MSG msg;
  while (!d.done) {
    const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    // 0 means WM_QUIT was taken from the queue.
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // the host's loop is to see it
      break;
    }
    // -1 is an error, which ends the loop with done false.
    if (got < 0) break;
    // IsDialogMessageA provides Tab and arrow navigation, entering group boxes through
    // WS_EX_CONTROLPARENT.
    if (!::IsDialogMessageA(d.form, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }
  // The owner gets its window back before the form goes, so it is activated again.
  if (owner.owner != nullptr) ::EnableWindow(owner.owner, TRUE);
  // A loop that ended without done, on WM_QUIT or an error, is reported as Cancel.
  return d.done ? d.result : DialogResult::kCancel;
}

}  // namespace tamrix::ui
