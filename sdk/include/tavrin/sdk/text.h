#pragma once

// Numbers to and from text, hexadecimal text, small character searches, GUID text and the few parsers every
// deliverable carries. None of these raises or logs: failure is an empty result, 0, -1 or null.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/sdk/text_fold.h"
#include "tavrin/types.h"

namespace vesksdk {

// Decimal text to a number, as atoi but clamped to the type's range instead of wrapping.
int32_t StringToInt(const std::string& text) noexcept;
int32_t StringToLong(const std::string& text) noexcept;
int64_t StringToInt64(const std::string& text) noexcept;
// The same over length bytes that need not be terminated (a value inside a larger text).
int64_t BoundedToInt64(const char* text, std::size_t length) noexcept;

void CharToString(std::string* out, signed char value);
void UCharToString(std::string* out, unsigned char value);
void ShortToString(std::string* out, int16_t value);
void UShortToString(std::string* out, uint16_t value);
void IntToString(std::string* out, int32_t value);
void UIntToString(std::string* out, uint32_t value);
void Int64ToString(std::string* out, int64_t value);
void UInt64ToString(std::string* out, uint64_t value);
// 16 upper-case hex digits, without "0x".
void PointerToString(std::string* out, const void* p);

// vsnprintf that always terminates buffer (when size > 0) and returns -1 when the text was cut.
int32_t FormatText(char* buffer, uint32_t size, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
int32_t FormatTextV(char* buffer, uint32_t size, const char* format, va_list args) noexcept;

// The first c among the first count characters, stopping after a zero character; null when absent.
const char* FindChar(const char* text, uint32_t count, char c) noexcept;
// Index of the last c, -1 when absent.
int32_t FindLastChar(const uint8_t* data, uint32_t length, char c) noexcept;
// value = value * base + digit over count digit values.
uint32_t DigitsToNumber(const uint8_t* digits, uint32_t count, uint32_t base) noexcept;
// In place, at most count characters, stopping at a zero character.
uint8_t* ToLowerAscii(uint8_t* text, int32_t count) noexcept;
uint8_t* ToUpperAscii(uint8_t* text, int32_t count) noexcept;
// Without ASCII case, on unsigned bytes (the key order of key-value sets).
int32_t CompareNoCase(const char* a, const char* b) noexcept;

bool HexDigitValue(char c, uint8_t* value) noexcept;
char HexDigit(uint32_t nibble) noexcept;
// Two upper-case digits per byte, high nibble first; no terminator.
void BytesToHex(const uint8_t* data, uint32_t length, char* out) noexcept;
std::string* BytesToHexString(std::string* out, const uint8_t* data, uint32_t length);
// Pairs of hex digits to bytes; CR and LF before a pair or between its digits are skipped. The byte count,
// or 0 for any other character or a text that ends inside a pair.
uint32_t HexToBytes(const char* text, int32_t length, uint8_t* out) noexcept;
void HexToString(const char* text, uint32_t length, std::string* out);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string* GuidToString(std::string* out, REFIID id);
// The inverse for exactly that form (either case); out is zeroed for anything else.
GUID* StringToGuid(GUID* out, const std::string& text) noexcept;

// "host:port", "[v6]:port", "[v6]", "host" or a bare IPv6 address (several ":" outside brackets: all host).
// "*" means any host (empty). 0 when host is empty, else 1; port is left alone when the text has none. A port
// that is not decimal digits up to 65535 (nothing else) fails: host empty, port left alone, 0.
int SplitHostPort(const std::string& text, std::string* host, uint16_t* port);

// Index in the MPEG-4 audio sampling-frequency table; 44100 (past the table) for a rate not in it.
uint32_t SampleRateIndex(uint32_t rate) noexcept;
// The rate at index; 44100 for an index past the table.
uint32_t SampleRateOfIndex(uint32_t index) noexcept;

}  // namespace vesksdk
