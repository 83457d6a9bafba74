#pragma once

// The console subset over the process's terminal. One console per process: AllocConsole takes fds 0 and 1
// when both are a terminal, else opens /dev/tty. While it is open the terminal is in raw mode (no line
// editing, no echo, no signals from keys) and SIGHUP is ignored; FreeConsole, and process exit, give the
// terminal back as it was found. The input handle is waitable: signalled while input bytes are pending, so a
// handle wait or a port wait on it sleeps until a key arrives.

#include <cstddef>
#include <cstdint>

#include "pal/errors.h"
#include "pal/export.h"
#include "pal/io_types.h"
#include "pal/messages.h"
#include "tavrin/types.h"

using CHAR = char;

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
inline constexpr DWORD ATTACH_PARENT_PROCESS = static_cast<DWORD>(-1);

// Input modes; the layer reads keys one by one whatever the mode, the bits are only kept.
inline constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;
inline constexpr DWORD ENABLE_WINDOW_INPUT = 0x0008;
inline constexpr DWORD ENABLE_MOUSE_INPUT = 0x0010;
// Output modes.
inline constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
inline constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;

inline constexpr WORD KEY_EVENT = 0x0001;

inline constexpr WORD VK_BACK = 0x08;
inline constexpr WORD VK_TAB = 0x09;
inline constexpr WORD VK_RETURN = 0x0D;
inline constexpr WORD VK_ESCAPE = 0x1B;
inline constexpr WORD VK_SPACE = 0x20;
inline constexpr WORD VK_PRIOR = 0x21;
inline constexpr WORD VK_NEXT = 0x22;
inline constexpr WORD VK_END = 0x23;
inline constexpr WORD VK_HOME = 0x24;
inline constexpr WORD VK_LEFT = 0x25;
inline constexpr WORD VK_UP = 0x26;
inline constexpr WORD VK_RIGHT = 0x27;
inline constexpr WORD VK_DOWN = 0x28;
inline constexpr WORD VK_INSERT = 0x2D;
inline constexpr WORD VK_DELETE = 0x2E;
inline constexpr WORD VK_F1 = 0x70;

inline constexpr DWORD LEFT_ALT_PRESSED = 0x0002;
inline constexpr DWORD LEFT_CTRL_PRESSED = 0x0008;

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

inline constexpr WORD FOREGROUND_BLUE = 0x0001;
inline constexpr WORD FOREGROUND_GREEN = 0x0002;
inline constexpr WORD FOREGROUND_RED = 0x0004;
inline constexpr WORD FOREGROUND_INTENSITY = 0x0008;
inline constexpr WORD BACKGROUND_BLUE = 0x0010;
inline constexpr WORD BACKGROUND_GREEN = 0x0020;
inline constexpr WORD BACKGROUND_RED = 0x0040;
inline constexpr WORD BACKGROUND_INTENSITY = 0x0080;

struct KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    union {
        WORD UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
};
static_assert(sizeof(KEY_EVENT_RECORD) == 16);

struct INPUT_RECORD {
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
    } Event;
};
static_assert(sizeof(INPUT_RECORD) == 20 && offsetof(INPUT_RECORD, Event) == 4);

struct CONSOLE_CURSOR_INFO {
    DWORD dwSize;  // 1..100; a terminal has one cursor size, so it has no effect
    BOOL bVisible;
};

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

extern "C" {
// FALSE/5 while a console is open; FALSE/6 when the process has no terminal.
PAL_API BOOL AllocConsole() noexcept;
// The parent's terminal is the same one AllocConsole takes; any other process id gives FALSE/87.
PAL_API BOOL AttachConsole(DWORD processId) noexcept;
// Restores the terminal (mode, colours, cursor) and SIGHUP; FALSE/6 without a console.
PAL_API BOOL FreeConsole() noexcept;
// The console's handles while one is open; null otherwise.
PAL_API HANDLE GetStdHandle(DWORD which) noexcept;
PAL_API BOOL GetConsoleMode(HANDLE console, DWORD* mode) noexcept;
PAL_API BOOL SetConsoleMode(HANDLE console, DWORD mode) noexcept;
// Decodes the bytes pending on the terminal without waiting; each key is a down and an up record. After the
// terminal hung up (end of file, EIO) the control handlers see CTRL_CLOSE_EVENT once and every later call
// gives FALSE/38.
PAL_API BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD* count) noexcept;
// Waits for one record at least, then gives up to length of those pending.
PAL_API BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* buffer, DWORD length, DWORD* read) noexcept;
// Writes every byte (one call is one uninterrupted write as far as other console writers go).
PAL_API BOOL WriteConsoleA(HANDLE output, const void* buffer, DWORD count, DWORD* written,
                           void* reserved) noexcept;
// The terminal's window title; control bytes are left out.
PAL_API BOOL SetConsoleTitleA(const char* title) noexcept;
// Colours as SGR sequences; a black background is left as it is unless a coloured one came before.
PAL_API BOOL SetConsoleTextAttribute(HANDLE output, WORD attributes) noexcept;
PAL_API BOOL SetConsoleCursorInfo(HANDLE output, const CONSOLE_CURSOR_INFO* info) noexcept;
// Handlers run newest first until one answers TRUE. A null routine with add TRUE makes Ctrl-C ignored, which
// it is anyway: keys never raise signals while the console is open.
PAL_API BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) noexcept;
// A terminal has no window: null.
PAL_API HWND GetConsoleWindow() noexcept;
// No effect; FALSE (the window was not visible before).
PAL_API BOOL ShowWindow(HWND window, int command) noexcept;
}

namespace pal {

// Test hook: fd (a terminal, for instance a pty's slave) stands in for fds 0 and 1 at the next AllocConsole;
// -1 goes back to the process's own terminal. The fd stays the caller's.
PAL_API void SetConsoleTerminal(int fd) noexcept;

// The input decoder, bytes to keys. The state carries a CR across calls, so CR LF split between two reads is
// still one Enter.
struct ConsoleDecoder {
    bool afterCr = false;
};
// Decodes the key at the front of bytes into *key (down record) and answers the bytes used. *produced is
// false for bytes that give no key (the LF of a CR LF, an unknown escape sequence). An escape sequence cut
// short by the end of bytes gives 0 unless atEnd (nothing more is coming): then a lone ESC is the Escape key
// and an unfinished sequence is dropped.
PAL_API size_t DecodeConsoleKey(ConsoleDecoder* state, const unsigned char* bytes, size_t count, bool atEnd,
                                KEY_EVENT_RECORD* key, bool* produced) noexcept;

}  // namespace pal
