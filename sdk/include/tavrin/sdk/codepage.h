#pragma once

// Conversion between code pages over iconv. Wide text is wchar_t (UTF-32), so counts are code points.
// Code pages 0, 1 and 3 (the ANSI and OEM pages of the caller) mean UTF-8. An invalid byte becomes U+FFFD
// and one byte is skipped; a character the target cannot hold becomes "?".

#include <cstdint>
#include <string>

#include "tavrin/sdk/multilanguage.h"

namespace vesksdk {

inline constexpr uint32_t kCodePageUtf8 = 65001;

// The iconv name of a code page, or null when iconv does not know it.
const char* CodePageName(uint32_t codepage) noexcept;

// length -1 converts up to and including the terminator, which then ends up in out. The character count,
// or 0 with an empty out on failure or empty input.
int32_t ConvertToWide(uint32_t codepage, const char* text, int32_t length, std::wstring* out) noexcept;
// The byte count, or 0 with an empty out.
int32_t ConvertFromWide(const wchar_t* text, int32_t length, uint32_t codepage, std::string* out) noexcept;
// from == to keeps the bytes as they are (a path may hold any bytes).
int32_t ConvertCodePage(uint32_t from, const char* text, int32_t length, uint32_t to,
                        std::string* out) noexcept;

// 65001 without a detector, or when its best guess has a confidence of 50 or less.
uint32_t DetectCodePage(IMultiLanguage2* mlang, const char* text, int32_t length) noexcept;

}  // namespace vesksdk
