#pragma once
// The shared library as web pages, for a browser that has no Halvena: "/" lists
// the shared packages, "/library/NAME/" one package's titles by folder, and
// "/library/NAME/play/I" a player for its I-th file with the chapters its iOS
// database holds. The pages are the templates under resources/Web, filled by
// plain substitution of values escaped for HTML and URLs; the files themselves
// are linked by the paths peers download them from.
#include "net/server/FileHandle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv {

class HVWebLibrary {
public:
    static constexpr const char* kLibraryPrefix = "/library/";

    struct Page {
        int status = 200;
        std::shared_ptr<const std::string> html;
        /// The same bytes in an open file, for a page kept for later requests (may be null).
        std::shared_ptr<FileHandle> file;
        /// The header fields that go with it (type, security policy, caching).
        std::vector<std::pair<std::string, std::string>> headers;
    };

    /// documentRoot: the folder the server serves (the data root).
    explicit HVWebLibrary(std::string documentRoot);

    /// Whether the request URI (as received) is one of the pages.
    static bool isPagePath(std::string_view uri);

    /// Which page a request URI asks for, its escapes decoded.
    struct PageRequest {
        enum class Kind { Library, Package, Player };
        Kind kind = Kind::Library;
        /// The package's name as the sharing index spells it (Package, Player).
        std::string package;
        /// The file's place in the package (Player).
        std::size_t index = 0;
        /// Where the player starts, in seconds ("?t=").
        std::optional<double> start;
    };
    /// None for a URI that is no page, or a malformed one (404). Needs no server.
    static std::optional<PageRequest> parsePageURI(std::string_view uri);
    /// The page for the URI; none when it names no shared package or title (404).
    std::optional<Page> pageForURI(std::string_view uri) const;

    /// The name this computer is shared under, as a person sees it.
    static std::string sharingName();
    /// The address a person types into a browser to reach the library on this
    /// port: the first IPv4 address of an interface that is up and not loopback,
    /// else the host name, else 127.0.0.1.
    static std::string browserAddress(std::uint16_t port);

    // ---- escaping, usable on their own ----
    /// Text for HTML element content and quoted attributes: markup characters as
    /// entities, control characters and bytes that are not UTF-8 shown as \xHH.
    static std::string escapeHTML(std::string_view text);
    static void appendEscapedHTML(std::string& out, std::string_view text);
    /// A path for a URL: every byte but unreserved characters and "/" percent-escaped.
    static std::string escapeURLPath(std::string_view path);
    /// One path component: "/" escaped too.
    static std::string escapeURLComponent(std::string_view component);

private:
    std::optional<Page> libraryPage() const;
    std::optional<Page> packagePage(const std::string& name) const;
    std::optional<Page> playerPage(const std::string& name, std::size_t index, std::optional<double> start) const;

    std::string documentRoot_;
};

}  // namespace hv
