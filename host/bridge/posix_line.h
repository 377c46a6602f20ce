// A serial mode as termios settings: the pure part of opening a device on
// Linux, kept apart so that its bits can be checked (a pseudo-terminal, the
// tests' stand-in for a P1 cable, always reports 8 bits without parity).
#pragma once

#include <termios.h>

#include "host/bridge/serial_mode.h"

namespace tamrix::host::bridge {

/// Sets `t` to `mode`, raw: no line editing, no echo, no signals, and no
/// change to the bytes (CR LF arrive as sent, so a telegram's CRC still
/// matches); the receiver on, modem lines ignored, reads return what has
/// come. False (and `t` untouched) for a speed termios does not have.
bool SetLine(termios& t, const SerialMode& mode) noexcept;

}  // namespace tamrix::host::bridge
