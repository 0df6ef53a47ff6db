#pragma once
// The one rule for an input or output label, on every face that carries one: 1 to 40 characters
// (code points, not bytes) of valid UTF-8, without control characters (C0, DEL, C1) or the Unicode
// line and paragraph separators, so that a label is always one line of text wherever it is shown.
// Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 and are refused.
#include <cstddef>
#include <string_view>

namespace label {

constexpr std::size_t maxCharacters = 40;

// The number of characters of `text`, or nothing (0) when it is not a valid label's text.
inline std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t n;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            n = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            n = 4;
        } else {
            return 0;  // a continuation byte first, C0/C1 (always overlong), or F5..FF
        }
        if (text.size() - i < n) return 0;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too big
        if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                        // surrogates
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return 0;
        i += n;
    }
    return count;
}

inline bool valid(std::string_view text) {
    const std::size_t n = characters(text);
    return n >= 1 && n <= maxCharacters;
}

}  // namespace label
