// Terminal bytes to key records. Pure: no descriptors, so the fuzz target compiles it as it is.

#include "pal/console.h"

namespace pal {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr size_t kMaxSequence = 32;  // a longer CSI is garbage: dropped whole

void SetKey(KEY_EVENT_RECORD* key, WORD vk, unsigned char ch, DWORD state) noexcept {
    *key = KEY_EVENT_RECORD{};
    key->bKeyDown = 1;
    key->wRepeatCount = 1;
    key->wVirtualKeyCode = vk;
    key->uChar.AsciiChar = static_cast<CHAR>(ch);
    key->dwControlKeyState = state;
}

// The virtual key of a final byte shared by CSI and SS3 forms; 0 when it names none.
WORD CursorKey(unsigned char final) noexcept {
    switch (final) {
        case 'A':
            return VK_UP;
        case 'B':
            return VK_DOWN;
        case 'C':
            return VK_RIGHT;
        case 'D':
            return VK_LEFT;
        case 'H':
            return VK_HOME;
        case 'F':
            return VK_END;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return static_cast<WORD>(VK_F1 + (final - 'P'));
        default:
            return 0;
    }
}

// "ESC [ n ~" keys.
WORD TildeKey(unsigned number) noexcept {
    switch (number) {
        case 1:
        case 7:
            return VK_HOME;
        case 2:
            return VK_INSERT;
        case 3:
            return VK_DELETE;
        case 4:
        case 8:
            return VK_END;
        case 5:
            return VK_PRIOR;
        case 6:
            return VK_NEXT;
        default:
            return 0;
    }
}

WORD PlainKey(unsigned char ch) noexcept {
    if (ch >= 'a' && ch <= 'z') return static_cast<WORD>(ch - 'a' + 'A');
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ') return ch;
    return 0;
}

// A CSI starting at bytes[0..1] == ESC '['; 0 while incomplete.
size_t DecodeCsi(const unsigned char* bytes, size_t count, bool atEnd, KEY_EVENT_RECORD* key,
                 bool* produced) noexcept {
    unsigned number = 0;
    bool numberDone = false;
    for (size_t i = 2; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b >= 0x40 && b <= 0x7E) {
            const WORD vk = b == '~' ? TildeKey(number) : CursorKey(b);
            if (vk != 0) {
                SetKey(key, vk, 0, 0);
                *produced = true;
            }
            return i + 1;
        }
        if (b < 0x20 || b > 0x3F || i + 1 >= kMaxSequence) return i;  // broken: drop what came before b
        if (b >= '0' && b <= '9' && !numberDone) {
            number = number * 10 + (b - '0');
            if (number > 1000) number = 1000;
        } else {
            numberDone = true;  // modifiers after ';' are not told apart
        }
    }
    return atEnd ? count : 0;
}

}  // namespace

size_t DecodeConsoleKey(ConsoleDecoder* state, const unsigned char* bytes, size_t count, bool atEnd,
                        KEY_EVENT_RECORD* key, bool* produced) noexcept {
    *produced = false;
    if (count == 0 || bytes == nullptr) return 0;
    const unsigned char b = bytes[0];
    const bool afterCr = state->afterCr;
    state->afterCr = false;
    if (b == '\n' && afterCr) return 1;  // the LF of CR LF: the CR was the Enter
    switch (b) {
        case 0x7F:
        case 0x08:
            SetKey(key, VK_BACK, 0x08, 0);
            *produced = true;
            return 1;
        case '\r':
            state->afterCr = true;
            [[fallthrough]];
        case '\n':
            SetKey(key, VK_RETURN, '\r', 0);
            *produced = true;
            return 1;
        case '\t':
            SetKey(key, VK_TAB, '\t', 0);
            *produced = true;
            return 1;
        case kEsc:
            break;
        default:
            if (b < 0x20) {
                // Ctrl and a letter: a key that carries the control byte, never a signal.
                SetKey(key, static_cast<WORD>('A' + b - 1), b, LEFT_CTRL_PRESSED);
            } else {
                SetKey(key, PlainKey(b), b, 0);
            }
            *produced = true;
            return 1;
    }

    if (count == 1) {
        if (!atEnd) return 0;
        SetKey(key, VK_ESCAPE, kEsc, 0);
        *produced = true;
        return 1;
    }
    const unsigned char next = bytes[1];
    if (next == '[') return DecodeCsi(bytes, count, atEnd, key, produced);
    if (next == 'O') {
        if (count < 3) return atEnd ? count : 0;
        const WORD vk = CursorKey(bytes[2]);
        if (vk != 0) {
            SetKey(key, vk, 0, 0);
            *produced = true;
        }
        return 3;
    }
    if (next == kEsc || next < 0x20 || next > 0x7E) {
        SetKey(key, VK_ESCAPE, kEsc, 0);  // ESC then something that cannot be an Alt key
        *produced = true;
        return 1;
    }
    SetKey(key, PlainKey(next), next, LEFT_ALT_PRESSED);
    *produced = true;
    return 2;
}

}  // namespace pal
