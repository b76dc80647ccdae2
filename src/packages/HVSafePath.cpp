/*
 * Validates package file names as relative paths and joins them to a root folder. refusalReason()
 * returns the first rule a name breaks. join() uses it, and when the name is refused or there is
 * no root it builds an HVError whose message shows the name through printable().
 */
#include "packages/HVSafePath.h"

#include <cerrno>

namespace hv {
namespace {
// Control characters are escaped so that a hostile name cannot forge log lines.
std::string printable(std::string_view text) {
    static constexpr std::size_t kShown = 200;
    std::string out;
    // At most 200 bytes are shown; bytes from 0x80 up pass through unchanged, so UTF-8 names stay
    // readable.
    for (const char c : text.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        // A newline, 0x0a, becomes the four characters \x0a.
        if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    if (text.size() > kShown) out += "...";
    return out;
}
}  // namespace

std::optional<std::string> HVSafePath::refusalReason(std::string_view fileName) {
    if (fileName.empty()) return "the name is empty";
    if (fileName.size() > kMaxNameLength) return "the name is too long";
    if (fileName.find('\0') != std::string_view::npos) return "it contains a NUL character";
    if (fileName.find('\\') != std::string_view::npos) return "it contains a backslash";
    if (fileName.front() == '/') return "it is an absolute path";
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = fileName.find('/', start);
        const std::string_view component =
            fileName.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Catches a doubled slash, as in "a//b", and a trailing one, as in "a/".
        if (component.empty()) return "it has an empty path component";
        if (component == "..") return "it has a \"..\" component";
        if (component == ".") return "it has a \".\" component";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

std::optional<std::string> HVSafePath::join(const std::string& root, std::string_view fileName, HVError* error) {
    std::optional<std::string> reason = refusalReason(fileName);
    if (!reason && root.empty()) reason = "there is no root folder to resolve it in";
    if (reason) {
        if (error) {
            *error = HVError{kSafePathErrorDomain, EPERM,
                             "Refusing unsafe file name \"" + printable(fileName) + "\": " + *reason};
        }
        return std::nullopt;
    }
    std::string path = root;
    // root is non-empty here, so back() reads a real character. "/media" and "a/b.mp4" give
    // "/media/a/b.mp4", and "/media/" adds no second slash.
    if (path.back() != '/') path.push_back('/');
    path.append(fileName);
    return path;
}

}  // namespace hv
