/*
 * Converts text bytes from movie files into UTF-8. Each decoder turns bytes into code points and
 * hands every code point to appendUTF8: Mac Roman maps one byte at a time, using a 128-entry table
 * for the upper half, and UTF-16 reads two-byte units and joins surrogate pairs. decodeGuessing
 * picks a decoder by looking for a byte-order mark first, then checking UTF-8 validity. Mac Roman
 * comes last because it accepts any bytes.
 */
#include "media/MovieText.h"

#include <cstdint>

namespace hv {
namespace {

// Code points of the Mac Roman bytes 0x80..0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Picks 1 to 4 bytes by the code point's range; e.g. U+00E9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The loop runs while i + 1 < size, so a trailing odd byte never forms a unit.
std::string fromUTF16(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](size_t i) -> char16_t {
        const auto a = static_cast<std::uint8_t>(bytes[i]);
        const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    size_t i = 0;
    // Only a mark read as 0xFEFF in the chosen byte order is skipped. decodeGuessing chooses the
    // order from that same mark, so on that path the mark is always dropped.
    if (bytes.size() >= 2 && unit(0) == 0xFEFF) i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        // i + 3 < size means bytes i+2 and i+3 exist; e.g. D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                // Steps past the low unit here; the loop's own += 2 steps past the high unit.
                i += 2;
                continue;
            }
        }
        // A high surrogate with no valid low unit after it, or a stray low unit, becomes U+FFFD.
        appendUTF8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

}  // namespace

// The lead byte gives the number of continuation bytes and the payload bits. Bytes 0x80..0xBF and
// 0xF8..0xFF cannot lead a sequence and fall to the final else.
bool MovieText::isValidUTF8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<std::uint8_t>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // The last continuation byte, at i + extra, must lie inside the input.
        if (i + extra >= bytes.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<std::uint8_t>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past
        // U+10FFFF, and surrogates encoded directly.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string MovieText::fromMacRoman(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<std::uint8_t>(ch);
        // Bytes below 0x80 pass through as ASCII; each higher byte indexes the table at c - 0x80.
        appendUTF8(out, c < 0x80 ? c : kMacRomanHigh[c - 0x80]);
    }
    return out;
}

std::string MovieText::fromUTF16BE(std::string_view bytes) { return fromUTF16(bytes, true); }

std::string MovieText::fromUTF16LE(std::string_view bytes) { return fromUTF16(bytes, false); }

std::string MovieText::decodeGuessing(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto a = static_cast<std::uint8_t>(bytes[0]);
        const auto b = static_cast<std::uint8_t>(bytes[1]);
        // The byte-order mark stays in the bytes handed on; fromUTF16 drops it. Empty input falls
        // through to the UTF-8 check and comes back empty.
        if (a == 0xFE && b == 0xFF) return fromUTF16BE(bytes);
        if (a == 0xFF && b == 0xFE) return fromUTF16LE(bytes);
    }
    if (isValidUTF8(bytes)) return std::string(bytes);
    return fromMacRoman(bytes);
}

// With no NUL, find returns npos and substr keeps the whole code; e.g. "ab\0\0" gives "ab".
std::string MovieText::fourCharCodeText(std::string_view code) {
    const size_t nul = code.find('\0');
    return fromMacRoman(code.substr(0, nul));
}

}  // namespace hv
