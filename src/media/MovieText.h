#pragma once
// Text encodings found in movie files: UTF-8, UTF-16 with a byte-order mark, and
// Mac Roman (old QuickTime user data and four-character codes such as "©nam").
#include <string>
#include <string_view>

namespace hv {

class MovieText {
public:
    /// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
    static bool isValidUTF8(std::string_view bytes);
    /// Mac Roman bytes to UTF-8.
    static std::string fromMacRoman(std::string_view bytes);
    /// UTF-16 big-endian to UTF-8 (a leading byte-order mark is dropped; unpaired
    /// surrogates become U+FFFD; an odd last byte is ignored).
    static std::string fromUTF16BE(std::string_view bytes);
    /// UTF-16 little-endian to UTF-8, the same way.
    static std::string fromUTF16LE(std::string_view bytes);
    /// Text of unknown encoding: UTF-16 when it starts with a byte-order mark, the
    /// bytes themselves when they are UTF-8, else Mac Roman.
    static std::string decodeGuessing(std::string_view bytes);
    /// A four-character code as text: its bytes up to the first NUL, read as Mac Roman.
    static std::string fourCharCodeText(std::string_view code);
};

}  // namespace hv
