/*
 * Validates UTF-8 and escapes text for logs, JSON and URLs, plus ASCII-only case helpers. One
 * decoder, decodeAt, underlies all of it. The three validators hand everyCodePoint a rule for
 * which code points to allow. The two escapers walk the bytes themselves, calling decodeAt only at
 * bytes of 0x80 or more, so ill-formed UTF-8 is written out byte by byte instead of being
 * rejected. The functions keep no state and work on a string_view they never change.
 */
#include "core/HVText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace hv {
namespace {

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when
// the bytes there are not well-formed UTF-8.
struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Reads the length from the lead byte, adds six payload bits from each continuation byte, then
// rejects the result if it is out of range. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9
// with length 2. A caller must pass i < text.size(), since the first byte is read without a check.
Decoded decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Lead bytes C0 and C1 can only start overlong forms of ASCII, and F5 to FF would go above
    // U+10FFFF, so they fall to the final else and are refused at once.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + length > text.size()) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = cp << 6 | (b & 0x3F);
    }
    // min rejects overlong forms that slipped past the lead-byte ranges, such as E0 80 80, which
    // decodes to 0 and is below 0x800. The other tests reject values above U+10FFFF and UTF-16
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

// Skips printable ASCII directly and decodes everything else, so tab, newline and DEL also reach
// allowed() as one-byte code points. Returns false at the first ill-formed sequence or refused
// code point; empty text gives true.
template <typename Allowed>
bool everyCodePoint(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {  // the common case, one byte at a time
            ++i;
            continue;
        }
        const Decoded d = decodeAt(text, i);
        if (d.length == 0 || !allowed(d.codePoint)) return false;
        i += d.length;
    }
    return true;
}

bool isNonCharacter(char32_t cp) { return cp == 0xFFFE || cp == 0xFFFF; }
// C0 (below 0x20), DEL and the C1 range 0x80 to 0x9F. C1 characters only arrive here as two-byte
// sequences (C2 80 to C2 9F), since a lone byte in that range fails decoding.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool HVText::isValidUTF8(std::string_view text) {
    return everyCodePoint(text, [](char32_t) { return true; });
}

bool HVText::isXMLText(std::string_view text) {
    return everyCodePoint(text, [](char32_t cp) {
        return !isNonCharacter(cp) && (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r');
    });
}

bool HVText::isCleanName(std::string_view text) {
    return everyCodePoint(text, [](char32_t cp) { return !isControl(cp) && !isNonCharacter(cp); });
}

bool HVText::mayNeedEscaping(std::string_view text) {
    // Eight bytes at a time: every log line passes here.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    // Loads eight bytes through memcpy, which works at any alignment. The first test catches any
    // byte of 0x80 or more, so the two tests after it only ever see 7-bit bytes.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        if (x & kHigh) return true;                        // a byte of 0x80 or more
        // Subtracting 0x20 from each byte wraps a byte below 0x20 into its high bit, and masking
        // with ~x drops bytes whose own high bit was set; with no high bits present, a set result
        // means some byte is below 0x20.
        if ((x - 0x20 * kOnes) & ~x & kHigh) return true;  // a byte below 0x20
        // XOR with 0x7F turns a DEL byte into zero, and the next line is the same subtraction test
        // looking for a zero byte.
        const std::uint64_t del = x ^ (0x7F * kOnes);
        if ((del - kOnes) & ~del & kHigh) return true;  // a byte of 0x7F
    }
    // The last zero to seven bytes, checked one at a time.
    for (; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b >= 0x7F) return true;
    }
    return false;
}

std::string HVText::escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    // Most text needs nothing: hand it back without building a copy byte by byte.
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b >= 0x7F) break;
        ++i;
    }
    // If the scan reached the end, every byte was printable ASCII, so the text is returned as it
    // is.
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    const auto hexByte = [&](const char* prefix, unsigned value) {
        out += prefix;
        out += kHex[(value >> 4) & 0xF];
        out += kHex[value & 0xF];
    };
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x80) {
            hexByte("\\x", b);
        } else {
            const Decoded d = decodeAt(text, i);
            if (d.length == 0) {
                hexByte("\\x", b);
            } else if (isControl(d.codePoint)) {
                hexByte("\\u00", static_cast<unsigned>(d.codePoint));
                i += d.length;
                continue;
            } else {
                out.append(text.substr(i, d.length));
                i += d.length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::string HVText::escapedJSON(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    const auto hexByte = [&](const char* prefix, unsigned value) {
        out += prefix;
        out += kHex[(value >> 4) & 0xF];
        out += kHex[value & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else if (b < 0x80) {
            hexByte("\\u00", b);
        } else {
            const Decoded d = decodeAt(text, i);
            if (d.length == 0) {
                // The prefix puts two backslashes in the output, so a JSON reader sees the literal
                // text \xHH instead of an escape sequence it would reject.
                hexByte("\\\\x", b);
            } else {
                if (isControl(d.codePoint)) {
                    hexByte("\\u00", static_cast<unsigned>(d.codePoint));
                } else {
                    out.append(text.substr(i, d.length));
                }
                i += d.length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::string HVText::percentEscaped(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        // For example, "a b/c" with kept "/" gives "a%20b/c", while with kept "" it gives
        // "a%20b%2Fc". Bytes of 0x80 or more are always escaped, one %XX per byte.
        if (unreserved || kept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string HVText::asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool HVText::equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Comparing sizes first means std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace hv
