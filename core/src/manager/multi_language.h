#pragma once

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/multilanguage.h"

namespace mabrin {

// The "multilanguage" instance: knows one code page, UTF-8, and says so only for valid UTF-8.
class CMultiLanguage final
    : public vesksdk::CComObject<CMultiLanguage, vesksdk::CMultiThreadModelObject, IMultiLanguage2> {
public:
    HRESULT DetectInputCodepage(uint32_t dwFlag, uint32_t dwPrefWinCodePage, char* pSrcStr,
                                int32_t* pcSrcSize, DetectEncodingInfo* lpEncoding,
                                int32_t* pnScores) noexcept override;
};

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const unsigned char* text, size_t length) noexcept;

}  // namespace mabrin
