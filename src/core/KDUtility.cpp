/*
 * Trims Unicode whitespace, reads and sets a three-bit colour label in a file's extended
 * attribute, and creates temporary files. Trimming uses ICU's U8_NEXT and u_charType, and bytes
 * that are not valid UTF-8 count as content, never as whitespace. The label is held in bits 1 to 3
 * of a big-endian 16-bit flags word at byte 8 of the 32-byte kFinderInfoAttribute value.
 * finderLabelForURL turns a file URL into a path with percentDecode and then reads the label from
 * that path.
 */
#include "core/KDUtility.h"

#include "core/HVConstants.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>

namespace hv {
namespace {
constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kFinderFlagsOffset = 8;

// Tab through carriage return and U+0085 are tested directly, since they are control characters;
// other characters count as whitespace by their ICU category (space, line or paragraph separator).
bool isWhitespaceOrNewline(UChar32 c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Byte offset just past the last character that is not whitespace.
size_t trailingCut(const std::string& s) {
    // Every character is visited, and cut moves to the end of each character that is not
    // whitespace. For example, "ab \t" gives 2, and a string of only whitespace gives 0.
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    size_t cut = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) cut = static_cast<size_t>(i);
    }
    return cut;
}

size_t leadingCut(const std::string& s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Returns the start of the first character that is not whitespace, or the full size when
        // there is none.
        if (c < 0 || !isWhitespaceOrNewline(c)) return static_cast<size_t>(start);
    }
    return s.size();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must exist and be valid; otherwise the '%' is copied as it is. For
        // example, "%2" and "%zz" stay unchanged, and "%41" becomes "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

int KDUtility::finderLabelForPath(const std::string& path) {
    unsigned char info[kFinderInfoSize];
    const ssize_t n = ::getxattr(path.c_str(), kFinderInfoAttribute, info, sizeof info);
    if (n < static_cast<ssize_t>(kFinderFlagsOffset + 2)) return 0;
    // A value too short to hold the flags word gives label 0, as does a missing attribute, since
    // getxattr then returns -1. For example, bytes 0x00 0x0C at offsets 8 and 9 give (12 >> 1) & 7
    // = 6.
    const unsigned flags = (static_cast<unsigned>(info[kFinderFlagsOffset]) << 8) | info[kFinderFlagsOffset + 1];
    return static_cast<int>((flags >> 1) & 7);
}

int KDUtility::finderLabelForURL(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return 0;
    std::string rest = url.substr(scheme.size());
    // file://localhost/path and file:///path name the same file.
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    if (!rest.starts_with('/')) return 0;
    return finderLabelForPath(percentDecode(rest));
}

bool KDUtility::setFinderLabelForPath(const std::string& path, int label) {
    unsigned char info[kFinderInfoSize] = {};
    const ssize_t n = ::getxattr(path.c_str(), kFinderInfoAttribute, info, sizeof info);
    // When there is no attribute, a zeroed value is written. When there is one, only bits 1 to 3
    // of the flags word change and the other bytes are kept. The label is masked to three bits, so
    // 9 is stored as 1.
    if (n < 0) std::memset(info, 0, sizeof info);
    unsigned flags = (static_cast<unsigned>(info[kFinderFlagsOffset]) << 8) | info[kFinderFlagsOffset + 1];
    flags = (flags & ~0x0Eu) | ((static_cast<unsigned>(label) & 7u) << 1);
    info[kFinderFlagsOffset] = static_cast<unsigned char>(flags >> 8);
    info[kFinderFlagsOffset + 1] = static_cast<unsigned char>(flags & 0xFF);
    return ::setxattr(path.c_str(), kFinderInfoAttribute, info, sizeof info, 0) == 0;
}

std::string KDCategories::stringByTruncatingWhiteSpace(const std::string& s) { return s.substr(0, trailingCut(s)); }

std::string KDCategories::stringByTrimmingWhitespace(const std::string& s) {
    // Trailing whitespace is cut first, so leadingCut scans a string whose end is already trimmed;
    // text of only whitespace becomes "".
    const std::string truncated = stringByTruncatingWhiteSpace(s);
    return truncated.substr(leadingCut(truncated));
}

std::string HVAdditions::newTmpFilePath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    if (folder.back() != '/') folder.push_back('/');
    std::string path = folder + kBundleIdentifier + ".XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file, and the descriptor is closed at once. The
    // caller gets the path of an existing empty file, or "" if creation failed.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

}  // namespace hv
