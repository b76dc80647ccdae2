#pragma once
// Checks and escapes for text that comes from outside (file names, request
// paths): whether it may go into a property list or a store, and how it is
// shown in a log line or a status without acting on the terminal or forging lines.
#include <string>
#include <string_view>

namespace hv {

class HVText {
public:
    /// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
    static bool isValidUTF8(std::string_view text);
    /// Valid UTF-8 that XML 1.0 can carry: no control characters other than tab,
    /// line feed and carriage return, no U+FFFE or U+FFFF.
    static bool isXMLText(std::string_view text);
    /// Valid UTF-8 without any control character (C0, DEL, C1) or U+FFFE/U+FFFF:
    /// a name every peer's reader takes and every log shows as it is.
    static bool isCleanName(std::string_view text);
    /// The text with control characters written as \n, \r, \t or \xHH (C1
    /// characters as \u00HH) and bytes that are not UTF-8 as \xHH; clean text
    /// comes back unchanged. For every name, title or message that came from a
    /// package, a peer, a drive or a file name before it reaches a log or a terminal.
    static std::string escaped(std::string_view text);
    /// The same text inside a JSON string (without the quotes): quote and backslash
    /// escaped, every control character (C0, DEL, C1) as \u00HH, and a byte that is
    /// not UTF-8 as the text \\xHH, since JSON has no way to hold it.
    static std::string escapedJSON(std::string_view text);
    /// False when every byte is printable ASCII, so escaped() would change nothing.
    static bool mayNeedEscaping(std::string_view text);
    /// The text for a URL: every byte but the unreserved characters (A-Z a-z 0-9
    /// "-" "." "_" "~") and those in kept written as %XX (upper-case hex). A path
    /// keeps "/", a single segment does not; what else a caller keeps depends on
    /// where the text goes.
    static std::string percentEscaped(std::string_view text, std::string_view kept);
    /// The text with A-Z as a-z and every other byte as it was, whatever the locale:
    /// for protocol words (schemes, host names, field names and tokens) and hex digits.
    static std::string asciiLowercased(std::string_view text);
    /// The same text when A-Z and a-z are taken as one, whatever the locale.
    static bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
};

}  // namespace hv
