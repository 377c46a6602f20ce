// The setup dialogs of the real DLLs, driven the way a user would: a second
// thread finds the dialog by its caption, types into its boxes, answers the
// message boxes and presses OK or Cancel while Configure runs on this thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/ui/dialog.h"
#include "core/ui/form.h"
#include "inverter/form.h"
#include "inverter/link.h"
#include "meter/form.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/plugins.h"

namespace tamrix::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

std::string TextOf(HWND hwnd) {
  char buf[256] = {};
  DWORD_PTR got = 0;
  ::SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf),
                        SMTO_ABORTIFHUNG, 2000, &got);
  return buf;
}

/// Waits for a visible top-level window of `cls` with `caption`.
HWND WaitWindow(const char* cls, const std::string& caption) {
  const auto end = Clock::now() + kWait;
  while (Clock::now() < end) {
    HWND h = ::FindWindowA(cls, caption.c_str());
    if (h != nullptr && ::IsWindowVisible(h)) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

bool WaitGone(HWND h) {
  const auto end = Clock::now() + kWait;
  while (Clock::now() < end) {
    if (!::IsWindow(h) || !::IsWindowVisible(h)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitText(HWND h, const std::string& expected) {
  const auto end = Clock::now() + kWait;
  while (Clock::now() < end) {
    if (TextOf(h) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

BOOL CALLBACK CollectText(HWND h, LPARAM lp) {
  reinterpret_cast<std::vector<std::string>*>(lp)->push_back(TextOf(h));
  return TRUE;
}

std::vector<std::string> ChildTexts(HWND parent) {
  std::vector<std::string> texts;
  ::EnumChildWindows(parent, &CollectText, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

/// Waits for the plug-in's message box, checks its text, and closes it with OK.
void AnswerMessageBox(const std::string& title, const std::string& expected_part) {
  HWND box = WaitWindow("#32770", title);
  ASSERT_NE(box, nullptr) << "no message box for " << expected_part;
  bool found = false;
  for (const std::string& t : ChildTexts(box)) {
    if (t.find(expected_part) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << "message box without \"" << expected_part << "\"";
  ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(WaitGone(box));
}

/// The dialog's controls by their names in the form's table.
struct Walk {
  const FormLayout* layout;
  std::map<std::string, HWND, std::less<>> found;
};

BOOL CALLBACK CollectControl(HWND h, LPARAM lp) {
  auto* w = reinterpret_cast<Walk*>(lp);
  const int index = ::GetDlgCtrlID(h) - kFirstControlId;
  if (index >= 0 && static_cast<std::size_t>(index) < w->layout->controls.size()) {
    w->found[std::string(w->layout->controls[static_cast<std::size_t>(index)].name)] = h;
  }
  return TRUE;
}

std::map<std::string, HWND, std::less<>> Controls(HWND form, const FormLayout& layout) {
  Walk walk{&layout, {}};
  ::EnumChildWindows(form, &CollectControl, reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

/// Replaces the text of an edit box by typing, as a user who selected all of it.
void Retype(HWND edit, const std::string& keys) {
  ::PostMessageA(edit, EM_SETSEL, 0, -1);
  for (char c : keys) ::PostMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
}

void Click(HWND button) {
  ::PostMessageA(button, BM_CLICK, 0, 0);
}

/// A picture of the window as the screen shows it, as a 24-bit BMP (converted
/// to PNG by the test's wrapper script).
void SaveScreenshot(HWND window, const std::string& name) {
  RECT r;
  ::GetWindowRect(window, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  HBITMAP bmp = ::CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = ::SelectObject(mem, bmp);
  ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  ::SelectObject(mem, old);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  const int stride = (w * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<std::size_t>(stride * h));
  ::GetDIBits(mem, bmp, 0, static_cast<UINT>(h), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi),
              DIB_RGB_COLORS);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER bf{};
  bf.bfType = 0x4D42;
  bf.bfOffBits = sizeof bf + sizeof bi;
  bf.bfSize = bf.bfOffBits + static_cast<DWORD>(pixels.size());
  const std::string path = std::string(TAMRIX_SHOT_DIR) + "/" + name + ".bmp";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(&bf, sizeof bf, 1, f);
  std::fwrite(&bi, sizeof bi, 1, f);
  std::fwrite(pixels.data(), 1, pixels.size(), f);
  std::fclose(f);
}

/// Layout read back from the live dialog against the form's table: client
/// area, every edit box's place and size, the focus at opening, the Tab order.
void CheckLayout(HWND form, const FormLayout& layout, DWORD ui_thread) {
  RECT client;
  ::GetClientRect(form, &client);
  EXPECT_EQ(client.right, layout.client_width);
  EXPECT_EQ(client.bottom, layout.client_height);
  RECT outer;
  ::GetWindowRect(form, &outer);
  EXPECT_EQ(outer.left, layout.left);
  EXPECT_EQ(outer.top, layout.top);
  EXPECT_EQ(::GetWindowLongA(form, GWL_STYLE) & WS_SYSMENU, 0);

  const auto controls = Controls(form, layout);
  for (const Control& c : layout.controls) {
    if (c.kind == Kind::kLabel) continue;
    auto it = controls.find(c.name);
    ASSERT_NE(it, controls.end()) << c.name;
    RECT r;
    ::GetWindowRect(it->second, &r);
    ::MapWindowPoints(nullptr, ::GetParent(it->second), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ((std::vector<long>{r.left, r.top, r.right - r.left, r.bottom - r.top}),
              (std::vector<long>{c.left, c.top, c.width, c.height}))
        << c.name;
    const std::string parent = c.parent.empty() ? "" : std::string(c.parent);
    EXPECT_EQ(::GetParent(it->second), parent.empty() ? form : controls.at(parent)) << c.name;
    if (c.kind == Kind::kEdit) {
      EXPECT_EQ(::SendMessageA(it->second, EM_GETLIMITTEXT, 0, 0), c.max_length) << c.name;
    }
  }

  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  ASSERT_TRUE(::GetGUIThreadInfo(ui_thread, &gui));
  EXPECT_EQ(gui.hwndFocus, controls.at(std::string(layout.initial_focus)));

  const std::vector<std::string_view> sequence = TabSequence(layout);
  HWND h = controls.at(std::string(sequence.front()));
  for (std::string_view name : sequence) {
    EXPECT_EQ(h, controls.at(std::string(name))) << "Tab order at " << name;
    h = ::GetNextDlgTabItem(form, h, FALSE);
  }
  EXPECT_EQ(h, controls.at(std::string(sequence.front()))) << "Tab order wraps to the first";
}

/// Runs Configure of `block` on this thread while `drive` works the dialog
/// with caption `caption` from a second thread. Whatever `drive` leaves open
/// is cancelled, so the test always ends.
void WithDialog(host::BlockInstance& block, const std::string& caption,
                const std::function<void(HWND form, DWORD ui_thread)>& drive) {
  const DWORD ui_thread = ::GetCurrentThreadId();
  std::thread driver([&] {
    HWND form = WaitWindow(kFormClass, caption);
    EXPECT_NE(form, nullptr) << "no dialog \"" << caption << "\"";
    if (form == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it paint
    drive(form, ui_thread);
    if (!WaitGone(form)) {
      ADD_FAILURE() << "dialog still open";
      ::PostMessageA(form, WM_CLOSE, 0, 0);
    }
  });
  block.Configure();
  driver.join();
}

std::vector<std::uint8_t> Bytes(host::BlockInstance& block) {
  return {block.user_values(), block.user_values() + host::kUserElements * 10};
}

TEST(Win32Dialog, InverterTypedRefusedAndStored) {
  host::BlockInstance block(test::LoadedPlugin("Zolder"));
  block.SetUser(100, 7);
  WithDialog(block, "Inverter Setup [DLL 7]", [](HWND form, DWORD ui_thread) {
    CheckLayout(form, inverter::Form(), ui_thread);
    auto c = Controls(form, inverter::Form());
    EXPECT_EQ(TextOf(c.at("IdLabel")), "0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0");
    for (const char* box : {"Inverter", "Ipadres1", "Port", "ConnTimeOut"}) {
      EXPECT_EQ(TextOf(c.at(box)), "0") << box;
    }
    EXPECT_EQ(::SendMessageA(c.at("SQLCheckBox"), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    Retype(c.at("Inverter"), "258");
    EXPECT_TRUE(WaitText(c.at("Inverter"), "258"));
    // A fourth digit in an address box is refused by the maximum length, silently.
    Retype(c.at("Ipadres1"), "1921");
    EXPECT_TRUE(WaitText(c.at("Ipadres1"), "192"));
    Retype(c.at("Ipadres2"), "168");
    Retype(c.at("Port"), "8899");
    EXPECT_TRUE(WaitText(c.at("Port"), "8899"));
    // Characters that are no digits: the message, and the box keeps its text.
    for (char key : {'x', '.', '-', ' ', '\b'}) {
      ::PostMessageA(c.at("Port"), WM_CHAR, static_cast<unsigned char>(key), 1);
      AnswerMessageBox("Zolder", std::string(kInvalidKeyMessage));
      EXPECT_EQ(TextOf(c.at("Port")), "8899") << "after key " << int(key);
    }
    // Enter and Esc as keys: the dialog manager gives them to the box, which refuses them.
    for (WPARAM vk : {WPARAM{VK_RETURN}, WPARAM{VK_ESCAPE}}) {
      ::PostMessageA(c.at("Port"), WM_KEYDOWN, vk, 1);
      ::PostMessageA(c.at("Port"), WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
      AnswerMessageBox("Zolder", std::string(kInvalidKeyMessage));
      EXPECT_TRUE(::IsWindowVisible(form));
    }
    // An emptied box: OK is refused with a message naming it, and the dialog stays.
    ::PostMessageA(c.at("ConnTimeOut"), EM_SETSEL, 0, -1);
    ::PostMessageA(c.at("ConnTimeOut"), WM_CLEAR, 0, 0);
    EXPECT_TRUE(WaitText(c.at("ConnTimeOut"), ""));
    Click(c.at("OKBtn"));
    AnswerMessageBox("Zolder", "ConnTimeOut");
    EXPECT_TRUE(::IsWindowVisible(form));
    Retype(c.at("ConnTimeOut"), "3000");
    Retype(c.at("FreezeTimeOut"), "5000");
    EXPECT_TRUE(WaitText(c.at("FreezeTimeOut"), "5000"));
    Click(c.at("SQLCheckBox"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SaveScreenshot(form, "zolder-dialog");
    Click(c.at("OKBtn"));
  });
  EXPECT_EQ(block.User(34), 258);
  EXPECT_EQ(block.User(28), 192);
  EXPECT_EQ(block.User(29), 168);
  EXPECT_EQ(block.User(30), 0);
  EXPECT_EQ(block.User(32), 8899);
  EXPECT_EQ(block.User(54), 3000);
  EXPECT_EQ(block.User(55), 5000);
  EXPECT_EQ(block.User(53), 1);
  const inverter::RequestFrame frame = inverter::ComposeRequestFrame(258);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(block.User(35 + i), frame[i]) << i;

  // The next opening shows what OK stored; Cancel after edits keeps it all.
  const std::vector<std::uint8_t> before = Bytes(block);
  WithDialog(block, "Inverter Setup [DLL 7]", [](HWND form, DWORD) {
    auto c = Controls(form, inverter::Form());
    EXPECT_EQ(TextOf(c.at("IdLabel")), "104|2|64|48|2|1|0|0|2|1|0|0|1|0|121|22");
    EXPECT_EQ(TextOf(c.at("Ipadres1")), "192");
    EXPECT_EQ(::SendMessageA(c.at("SQLCheckBox"), BM_GETCHECK, 0, 0), BST_CHECKED);
    Retype(c.at("Inverter"), "999");
    Retype(c.at("Ipadres3"), "7");
    Click(c.at("SQLCheckBox"));
    EXPECT_TRUE(WaitText(c.at("Ipadres3"), "7"));
    Click(c.at("CancelBtn"));  // its parent is the group box
  });
  EXPECT_EQ(Bytes(block), before);
}

// While the inverter dialog is open it holds the plug-in's anti-freeze: a poll
// in that time (a host whose timer steps the diagram) ends in status 7, and
// the same poll after the dialog reaches the logger.
TEST(Win32Dialog, APollWhileTheInverterDialogIsOpenFails) {
  test::LoopbackListener logger;  // accepts, never answers
  host::BlockInstance poller(test::LoadedPlugin("Zolder"));
  const int port = std::stoi(logger.port_text());
  const int settings[][2] = {{28, 127},  {29, 0},    {30, 0},  {31, 1},
                             {32, port}, {54, 1000}, {55, 300}};
  for (const auto& [element, value] : settings)
    poller.SetUser(static_cast<std::size_t>(element), value);
  poller.SetInput(1, 5.0L);  // enabled
  auto poll = [&] {
    poller.SimStart();
    poller.SetInput(0, 5.0L);
    poller.Step();
    poller.SetInput(0, 0.0L);
    poller.Step();  // the falling clock polls
    return poller.User(56);
  };
  host::BlockInstance block(test::LoadedPlugin("Zolder"));
  block.SetUser(100, 9);
  block::Wide during = -1;
  WithDialog(block, "Inverter Setup [DLL 9]", [&](HWND form, DWORD) {
    during = poll();
    Click(Controls(form, inverter::Form()).at("CancelBtn"));
  });
  EXPECT_EQ(during, 7);  // "*** Connection Failed ***"
  EXPECT_EQ(poll(), 4);  // reached the logger, which never answers: time-out
}

TEST(Win32Dialog, MeterCheckBoxOfTwoAndRefusedKeys) {
  host::BlockInstance block(test::LoadedPlugin("Tesmora"));
  block.SetUser(100, 3);
  block.SetUser(51, 2);
  block.SetUser(52, 0.5L);
  block.SetUser(39, 2000);
  WithDialog(block, "Module Setup [DLL 3]", [](HWND form, DWORD ui_thread) {
    CheckLayout(form, meter::Form(), ui_thread);
    auto c = Controls(form, meter::Form());
    EXPECT_EQ(::SendMessageA(c.at("SQLCheckBox"), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(::SendMessageA(c.at("DSMRCheckBox"), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(TextOf(c.at("DSMRCheckBox")), "DSMR 4/5: gas and CRC");
    // The second check box goes its own way: only element 52 is checked.
    Click(c.at("DSMRCheckBox"));
    EXPECT_EQ(TextOf(c.at("ReadTimeOut")), "2000");
    EXPECT_EQ(TextOf(c.at("P1GroepBox")), "P1 Port Settings");
    Retype(c.at("IPadres1"), "10");
    Retype(c.at("IPadres2"), "0");
    Retype(c.at("IPadres3"), "0");
    Retype(c.at("IPadres4"), "42");
    Retype(c.at("Port"), "20230");
    // A seventh digit in the port box: refused by the maximum length.
    Retype(c.at("ConnTimeOut"), "1234567");
    EXPECT_TRUE(WaitText(c.at("ConnTimeOut"), "123456"));
    for (char key : {'a', '-', '\b', '\r'}) {
      ::PostMessageA(c.at("IPadres4"), WM_CHAR, static_cast<unsigned char>(key), 1);
      AnswerMessageBox("Tesmora", std::string(kInvalidKeyMessage));
      EXPECT_EQ(TextOf(c.at("IPadres4")), "42") << "after key " << int(key);
    }
    EXPECT_TRUE(WaitText(c.at("Port"), "20230"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SaveScreenshot(form, "tesmora-dialog");
    Click(c.at("OKBtn"));
  });
  const std::pair<std::size_t, block::Wide> expected[] = {
      {42, 10},     {44, 0},    {46, 0}, {48, 42}, {50, 20230},
      {40, 123456}, {39, 2000}, {51, 0}, {52, 1},  {100, 3}};
  for (const auto& [element, value] : expected) EXPECT_EQ(block.User(element), value) << element;

  const std::vector<std::uint8_t> before = Bytes(block);
  WithDialog(block, "Module Setup [DLL 3]", [](HWND form, DWORD) {
    auto c = Controls(form, meter::Form());
    EXPECT_EQ(TextOf(c.at("Port")), "20230");
    Retype(c.at("Port"), "1");
    EXPECT_TRUE(WaitText(c.at("Port"), "1"));
    Click(c.at("CancelBtn"));
  });
  EXPECT_EQ(Bytes(block), before);
}

}  // namespace
}  // namespace tamrix::ui
