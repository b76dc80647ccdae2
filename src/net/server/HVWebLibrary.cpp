/*
 * Builds the HTML pages the sharing server serves to browsers: a library page listing the shared
 * packages, a page for each package with its titles grouped by folder, and a player page for each
 * movie with chapters from the package's iOS database. pageForURI parses the URI, hands it to one
 * of the three builders and adds the response headers, among them a content security policy made
 * from digests of the templates' inline style and script. Templates are loaded once from
 * resources. The sharing index and each package file are parsed once and kept while their file
 * status stays the same and has settled, and a package page is kept with its bytes in a sealed
 * memory file.
 */
#include "net/server/HVWebLibrary.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/HVResources.h"
#include "core/HVText.h"
#include "core/HVUtil.h"
#include "core/Plist.h"
#include "net/server/HVPackageScan.h"
#include "packages/HVSafePath.h"
#include "store/HVChapterMarker.h"
#include "store/HVMedia.h"
#include "store/HVMediaModel.h"
#include "store/ManagedObjectContext.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace hv {

namespace {

constexpr std::string_view kTemplateFolder = "Web/";

// A page template: literal text with {{name}} slots, split once when loaded.
struct Template {
    // parse always pushes a final literal after its loop, which is why render can end with
    // literals.back().
    std::vector<std::string> literals;  // one more than slots
    std::vector<std::string> slots;

    using Values = std::initializer_list<std::pair<std::string_view, std::string_view>>;
    void render(std::string& out, Values values) const {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            out += literals[i];
            // A slot with no matching value renders as nothing, and the first pair with that name
            // wins: "{{x}}" with no values gives "".
            for (const auto& [name, value] : values) {
                if (name == slots[i]) {
                    out += value;
                    break;
                }
            }
        }
        out += literals.back();
    }
    // The same, with fill() writing what goes in each slot named `nested` straight
    // into out (a part made of other templates).
    template <class Fill>
    void render(std::string& out, Values values, std::string_view nested, const Fill& fill) const {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            out += literals[i];
            if (slots[i] == nested) {
                // fill must append to the same out, so that its text lands between the literals
                // around the slot.
                fill();
                continue;
            }
            for (const auto& [name, value] : values) {
                if (name == slots[i]) {
                    out += value;
                    break;
                }
            }
        }
        out += literals.back();
    }
    std::string render(Values values) const {
        std::string out;
        render(out, values);
        return out;
    }

    static Template parse(const std::string& text) {
        Template t;
        std::size_t from = 0;
        for (;;) {
            const auto open = text.find("{{", from);
            const auto close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
            // A "{{" with no "}}" after it ends the parse, and the rest, braces included, stays
            // literal: "a{{b" gives one literal and no slots.
            if (close == std::string::npos) break;
            t.literals.push_back(text.substr(from, open - from));
            // The slot name is the raw text between the braces with no trimming, so "{{ name }}"
            // is the slot " name ".
            t.slots.push_back(text.substr(open + 2, close - open - 2));
            from = close + 2;
        }
        t.literals.push_back(text.substr(from));
        return t;
    }
};

std::string base64(const unsigned char* data, std::size_t length) {
    // 4 characters for every 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes: a 32-byte SHA-256 digest needs 45.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    // n does not count the NUL, so the 32-byte digest ends up 44 characters long.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The 'sha256-…' source of a security policy that allows exactly this inline block.
std::string inlineHash(std::string_view block) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, the source is left empty.
    if (EVP_Digest(block.data(), block.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return "'sha256-" + base64(digest, length) + "'";
}

// The text between <tag> and </tag>, the first such block.
std::string_view innerBlock(std::string_view text, std::string_view tag) {
    // Only a bare opening tag with no attributes matches; with no match the empty view is what
    // gets hashed.
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return {};
    const auto end = text.find(close, start + open.size());
    if (end == std::string_view::npos) return {};
    // "<style>a{}</style>" gives "a{}", exactly the bytes the browser hashes.
    return text.substr(start + open.size(), end - start - open.size());
}

struct Templates {
    bool ok = false;
    Template frame, library, libraryPackage, libraryEmpty, package, folder, movie, picture, file, unlinked, player,
        chapters, chapter;
    // Inline style and script are allowed by their digests, nothing else: a title
    // that slipped through as markup still could not run or load anything.
    std::string securityPolicy;

    static const Templates& shared() {
        // Loaded on first use only: templates that were missing then stay missing (ok false) for
        // the life of the process.
        static const Templates templates = load();
        return templates;
    }

    static Templates load() {
        Templates t;
        // read returns false for a missing template, and the && chain below stops at the first
        // one, leaving ok false.
        const auto read = [&](const char* name, Template& into, std::string* text = nullptr) {
            const auto path = HVResources::pathForResource(std::string(kTemplateFolder) + name, "html");
            std::ifstream in(path ? *path : std::string());
            if (!path || !in) {
                HVLog("HVWebLibrary: missing page template {}.html", name);
                return false;
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            if (text) *text = buffer.str();
            into = Template::parse(buffer.str());
            return true;
        };
        std::string frameText, playerText;
        t.ok = read("frame", t.frame, &frameText) && read("library", t.library) &&
               read("library-package", t.libraryPackage) && read("library-empty", t.libraryEmpty) &&
               read("package", t.package) && read("package-folder", t.folder) && read("package-movie", t.movie) &&
               read("package-picture", t.picture) && read("package-file", t.file) &&
               read("package-unlinked", t.unlinked) && read("player", t.player, &playerText) &&
               read("player-chapters", t.chapters) && read("player-chapter", t.chapter);
        // The digests are taken from the same template text that is served, so editing the frame's
        // style or the player's script changes the policy with it; an inline block anywhere else
        // will not run.
        t.securityPolicy = "default-src 'none'; img-src 'self'; media-src 'self'; style-src " +
                           inlineHash(innerBlock(frameText, "style")) + "; script-src " +
                           inlineHash(innerBlock(playerText, "script")) +
                           "; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
        return t;
    }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the percent escapes of one path component: "My%20Films" gives "My Films".
std::optional<std::string> decodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A NUL ends a name in the file system: refused raw as escaped.
        if (text[i] == '\0') return std::nullopt;
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two characters after it: "a%4" is refused and "%41" is taken.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        // "%00" is refused like a raw NUL. A decoded "/" stays inside the name, and since shared
        // names never contain one, such a name matches no package.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The value of one query parameter ("t=12.5&x=1").
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
    // The first pair whose key matches exactly wins: in "tt=1&t=2" the key "t" gives "2", and "t="
    // gives an empty value.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            return pair.substr(key.size() + 1);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    // Only the text is lowered, so the suffix must be given in lower case.
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
    }
    return true;
}

enum class Kind { Movie, Picture, Database, File };

struct Entry {
    std::string fileName;
    std::string title;
    std::int64_t size = -1;
    Kind kind = Kind::File;
    bool safe = false;
};

struct Package {
    std::vector<Entry> entries;
    std::size_t titles = 0;
    std::uint64_t totalSize = 0;
    // Some sizes were taken from the files, which change without the package.
    bool measured = false;
};

Kind kindOf(std::string_view fileName, bool database) {
    // Built once, on first call.
    static const std::string databaseSuffix = std::string(".") + kiOSDatabaseExtension;
    // The database flag or extension wins over any movie or picture extension.
    if (database || endsWithNoCase(fileName, databaseSuffix)) return Kind::Database;
    for (const char* ext : {".m4v", ".mp4", ".mov"}) {
        if (endsWithNoCase(fileName, ext)) return Kind::Movie;
    }
    for (const char* ext : {".png", ".jpg", ".jpeg"}) {
        if (endsWithNoCase(fileName, ext)) return Kind::Picture;
    }
    return Kind::File;
}

const char* kindText(Kind kind) {
    switch (kind) {
        case Kind::Movie:
            return "Movie";
        case Kind::Picture:
            return "Picture";
        case Kind::Database:
            return "iOS database";
        case Kind::File:
            return "File";
    }
    return "File";
}

// Declared here for readPackage; it is defined with the page helpers further down.
std::string servedPath(const Entry& entry, const std::string& media);

// Whether a file's status still describes what was read from it.
bool sameFile(const struct stat& a, const struct stat& b) {
    // Device, inode, size, and modification and change times to the nanosecond: rewriting,
    // replacing or touching the file changes at least one of them.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether what was read may be kept on the strength of that status. File times move
// in coarse ticks (whole seconds on some file systems), so a file rewritten in place
// in the tick it was read in keeps its status; once the clock is past that tick, any
// change gives it a new change time.
bool settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Two seconds, not one, so that a time stored in whole seconds is past its tick: a change time
    // of 100 is settled only once the clock reads 102.
    return now.tv_sec - st.st_ctim.tv_sec >= 2;
}

// The entries of a package file: scanned from its text when that is laid out plainly,
// as packages are, else read as the property list it is; none when it is not one.
std::optional<std::vector<HVPackageScan::Entry>> packageEntries(const std::string& path) {
    // A file larger than Plist::kMaxReadBytes, or one that cannot be read, gives none.
    const auto bytes = readWholeFile(path, Plist::kMaxReadBytes);
    if (!bytes) return std::nullopt;
    // The full property-list reader runs only when the scanner declines the text.
    if (auto scanned = HVPackageScan::entries(*bytes)) return scanned;
    auto plist = Plist::fromBytes(*bytes);
    // A root that is not a dictionary gives none; a dictionary with no "files" array gives an
    // empty list, a package with no titles.
    if (!plist || !plist->isDict()) return std::nullopt;
    std::vector<HVPackageScan::Entry> out;
    const Plist* files = plist->get("files");
    if (!files || !files->arrayItems()) return out;
    out.reserve(files->arrayItems()->size());
    for (const Plist& item : *files->arrayItems()) {
        const Plist* name = item.get("fileName");
        // The same filter the scanner applies: only dictionaries with a string "fileName".
        if (!item.isDict() || !name || !name->stringPtr()) continue;
        HVPackageScan::Entry entry;
        entry.fileName = *name->stringPtr();
        if (const Plist* title = item.get("title"); title && title->stringPtr()) entry.title = *title->stringPtr();
        if (const Plist* size = item.get("fileSize"); size && size->isInteger()) entry.size = size->integerValue();
        const Plist* database = item.get("iOSDatabase");
        // boolValue, the same reading the scanner applies to "iOSDatabase".
        entry.database = database && database->boolValue();
        out.push_back(std::move(entry));
    }
    return out;
}

// root and media: where the files lie, for those whose entry has no size.
std::optional<Package> readPackage(const std::string& path, const std::string& root, const std::string& media) {
    auto entries = packageEntries(path);
    if (!entries) return std::nullopt;
    Package package;
    package.entries.reserve(entries->size());
    for (auto& item : *entries) {
        Entry entry;
        entry.fileName = std::move(item.fileName);
        // A missing or empty title falls back to the last path component: "Films/a.m4v" is shown
        // as "a.m4v".
        if (!item.title.empty()) {
            entry.title = std::move(item.title);
        } else {
            const auto slash = entry.fileName.rfind('/');
            entry.title = slash == std::string::npos ? entry.fileName : entry.fileName.substr(slash + 1);
        }
        entry.size = item.size;
        entry.kind = kindOf(entry.fileName, item.database);
        // Entries whose name HVSafePath refuses are kept, but they are listed without links and
        // never looked up on disk.
        entry.safe = !HVSafePath::refusalReason(entry.fileName).has_value();
        // Only entries with no integer "fileSize" are looked up on disk. measured is set even when
        // stat fails, so the package is not cached and the file is looked at again next time.
        if (entry.size < 0 && entry.safe) {
            struct stat st {};
            const std::string file = root + "/" + servedPath(entry, media);
            // A missing or non-regular file leaves the size at -1, shown as "size unknown".
            if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) entry.size = st.st_size;
            package.measured = true;
        }
        // Databases are not counted as titles, but their sizes still go into the total.
        if (entry.kind != Kind::Database) ++package.titles;
        // A size of 0 or unknown adds nothing to the total.
        if (entry.size > 0) package.totalSize += static_cast<std::uint64_t>(entry.size);
        package.entries.push_back(std::move(entry));
    }
    return package;
}

// A package read once is kept, with the page made from it, while its file stays
// the same: a class opening one package on thirty screens costs one reading.
class PackageCache {
public:
    struct Item {
        std::shared_ptr<const Package> package;
        std::shared_ptr<const std::string> page;  // the package page, once made
        std::shared_ptr<FileHandle> file;         // the page's bytes in a file of their own
    };

    // One cache for the process, created on first use.
    static PackageCache& shared() {
        static PackageCache cache;
        return cache;
    }

    Item get(const std::string& path, const std::string& root, const std::string& media,
             const std::string& sharingName) {
        struct stat st {};
        // A package file that is gone gives an empty Item, which the pages treat as unreadable.
        if (::stat(path.c_str(), &st) != 0) return {};
        {
            std::lock_guard lock(mutex_);
            for (auto& slot : slots_) {
                // The key is path, root and media together with the file's status, so a changed
                // file misses and is read again.
                if (slot.path == path && slot.root == root && slot.media == media && sameFile(slot.st, st)) {
                    slot.used = ++clock_;
                    // The package can be reused, but the kept page shows another sharing name, so
                    // the caller builds a new one and putPage replaces it.
                    if (slot.sharingName != sharingName) return {slot.item.package, nullptr, nullptr};
                    return slot.item;
                }
            }
        }
        // Reading happens outside the lock, so two requests may read the same new package at once;
        // the later store replaces the earlier.
        auto read = readPackage(path, root, media);
        if (!read) return {};
        auto package = std::make_shared<const Package>(std::move(*read));
        // Not kept when sizes were measured from files, which can change without the package, or
        // when the file changed in the last two seconds.
        if (package->measured || !settled(st)) return {package, nullptr, nullptr};
        std::lock_guard lock(mutex_);
        Slot slot{path, root, media, sharingName, st, {package, nullptr, nullptr}, ++clock_};
        // A slot with the same path and root is reused even when media differs; otherwise a free
        // slot is taken, up to kSlots, and after that the least recently used one.
        auto it =
            std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.path == path && s.root == root; });
        if (it == slots_.end() && slots_.size() < kSlots) {
            slots_.push_back(std::move(slot));
        } else {
            if (it == slots_.end()) {
                it = std::min_element(slots_.begin(), slots_.end(),
                                      [](const Slot& a, const Slot& b) { return a.used < b.used; });
            }
            *it = std::move(slot);
        }
        return {package, nullptr, nullptr};
    }

    /// Keeps the page made from package, if that package is still the one kept.
    void putPage(const std::shared_ptr<const Package>& package, const std::string& sharingName,
                 std::shared_ptr<const std::string> page) {
        {
            // A package that was not kept (changed too lately, or measured) needs no file.
            std::lock_guard lock(mutex_);
            // Packages are compared by pointer, so if the slot was replaced in the meantime, this
            // page is dropped.
            if (std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.item.package == package; }))
                return;
        }
        // The memory file is made outside the lock and may be null when memfd_create fails; the
        // page string is stored either way.
        auto file = memoryFile(*page);
        std::lock_guard lock(mutex_);
        for (auto& slot : slots_) {
            if (slot.item.package == package) {
                slot.item.page = page;
                slot.item.file = file;
                // The sharing name is updated with the page, so get() hands out the page only for
                // the name it shows.
                slot.sharingName = sharingName;
            }
        }
    }

    // The bytes in an anonymous file, which the socket sends without copying them
    // through the server; none when the system has no such file to give.
    static std::shared_ptr<FileHandle> memoryFile(const std::string& bytes) {
        const int fd = ::memfd_create("halvena-page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return nullptr;
        auto file = std::make_shared<FileHandle>(fd);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // A failed or zero-length write gives no file, so a partial page is never kept.
            if (n <= 0) return nullptr;
            done += static_cast<std::size_t>(n);
        }
        // Sealed, so that what the page promised is what goes out.
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        return file;
    }

private:
    // At most eight packages are kept.
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        std::string path, root, media, sharingName;
        struct stat st;
        Item item;
        // The clock_ value at the slot's last use; the smallest one is evicted first.
        std::uint64_t used = 0;
    };
    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t clock_ = 0;
};

std::string sizeText(std::int64_t size) {
    // Negative sizes, which stand for no fileSize, read "size unknown"; others are converted to
    // float for the formatter.
    return size < 0 ? std::string("size unknown") : HVUtil::stringFromFileSize(static_cast<float>(size));
}

std::string titlesText(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "title" : "titles"); }

// "1:05" or "1:02:05".
std::string clockText(double seconds) {
    // Negative times become 0 and fractions are dropped: 65.9 gives "1:05", 3725 gives "1:02:05".
    const auto total = static_cast<long>(std::max(0.0, std::floor(seconds)));
    if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string secondsText(double seconds) {
    // Three decimals with trailing zeros and the dot removed: 12.5 gives "12.5" and 30 gives "30",
    // as used in URLs and chapter rows.
    std::string text = fmt::format("{:.3f}", seconds);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string folderOf(const std::string& fileName) {
    const auto slash = fileName.rfind('/');
    // "a/b/c.m4v" gives "a/b"; a name with no slash gives "", the package's top level.
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash);
}

}  // namespace

// Trailing slashes are removed but a lone "/" stays: "/srv//" becomes "/srv".
HVWebLibrary::HVWebLibrary(std::string documentRoot) : documentRoot_(std::move(documentRoot)) {
    while (documentRoot_.size() > 1 && documentRoot_.back() == '/') documentRoot_.pop_back();
}

bool HVWebLibrary::isPagePath(std::string_view uri) {
    // Any path beginning with the library prefix counts, even one parsePageURI later refuses, so
    // such a request gets no file lookup.
    const std::string_view path = uri.substr(0, uri.find('?'));
    return path == "/" || path.starts_with(kLibraryPrefix);
}

// ---- escaping ----

void HVWebLibrary::appendEscapedHTML(std::string& out, std::string_view text) {
    // Text that HVText::mayNeedEscaping flags goes through HVText::escaped first; then the five
    // HTML-special characters are replaced as entities.
    std::string shown;
    if (HVText::mayNeedEscaping(text)) {
        shown = HVText::escaped(text);
        text = shown;
    }
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                // A numeric reference for the apostrophe, which is safe inside attributes quoted
                // either way.
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
}

std::string HVWebLibrary::escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedHTML(out, text);
    return out;
}

// The two differ only in what they pass to percentEscaped: "/" for a whole path, nothing for a
// single component.
std::string HVWebLibrary::escapeURLPath(std::string_view path) { return HVText::percentEscaped(path, "/"); }
std::string HVWebLibrary::escapeURLComponent(std::string_view component) {
    return HVText::percentEscaped(component, "");
}

// ---- names and addresses ----

std::string HVWebLibrary::sharingName() {
    // The service is announced without a name of its own, so it carries the computer's.
    char name[256] = {};
    // The buffer is zeroed and one byte shorter is passed, so the name ends in a NUL even when it
    // is cut short; a failure or an empty name gives "Halvena".
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "Halvena";
    return name;
}

std::string HVWebLibrary::browserAddress(std::uint16_t port) {
    std::string host;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a; a = a->ifa_next) {
            // The first IPv4 interface that is up and not loopback, in getifaddrs order, is used;
            // IPv6 addresses are skipped.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                host = text;
                break;
            }
        }
        ::freeifaddrs(list);
    }
    if (host.empty()) {
        char name[256] = {};
        // With no such interface, the host name is used, and loopback if there is none.
        host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "127.0.0.1";
    }
    return fmt::format("http://{}:{}/", host, port);
}

// ---- pages ----

namespace {

struct SharedPackage {
    std::string name;
    std::string path;
};

// The packages the sharing index offers, in its order: switched on, not hidden,
// their file present.
// The names the index switches on, in its order; the parsed index is kept while
// its file stays the same, as every page asks for it.
std::vector<std::string> namesSharedByIndex(const std::string& indexPath) {
    // Statics shared by every call and guarded by the mutex; only one index path is kept at a
    // time.
    static std::mutex mutex;
    static std::string keptPath;
    static struct stat keptStat {};
    static std::vector<std::string> keptNames;
    struct stat st {};
    if (::stat(indexPath.c_str(), &st) != 0) return {};
    {
        std::lock_guard lock(mutex);
        // A copy of the kept names is returned, so callers never hold the statics.
        if (keptPath == indexPath && sameFile(keptStat, st)) return keptNames;
    }
    std::vector<std::string> names;
    const auto index = Plist::readFile(indexPath);
    if (index && index->arrayItems()) {
        for (const Plist& item : *index->arrayItems()) {
            const Plist* name = item.get("packageName");
            const Plist* share = item.get("shouldShare");
            // shouldShare must be a real boolean true; an integer 1 or a string does not switch a
            // package on.
            if (!item.isDict() || !name || !name->stringPtr() || !share || !share->isBool() || !share->boolValue()) {
                continue;
            }
            const std::string& n = *name->stringPtr();
            // Empty names, names beginning with a dot and names with a slash are dropped, so a
            // name cannot leave the Packages folder; for duplicates the first is kept.
            if (n.empty() || n.starts_with(".") || n.find('/') != std::string::npos) continue;
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        }
    }
    // Names read from an index changed within two seconds are returned but not kept.
    if (!settled(st)) return names;
    std::lock_guard lock(mutex);
    keptPath = indexPath;
    keptStat = st;
    keptNames = names;
    return names;
}

// The packages the sharing index offers, in its order: switched on, not hidden,
// their file present.
std::vector<SharedPackage> sharedPackages(const std::string& root) {
    std::vector<SharedPackage> out;
    const std::string packages = root + "/" + kPackagesFolderName;
    for (auto& name : namesSharedByIndex(packages + "/" + kSharingIndexFileName)) {
        std::string path = packages + "/" + name + "." + kSyncPackageExtension;
        struct stat st {};
        // Packages with no regular file are left out of every page.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({std::move(name), std::move(path)});
    }
    return out;
}

// Where media files lie below the served root: as peers ask for them, the media
// folder's place below the data root.
std::string mediaFolder() {
    const std::string root = HVAppSettings::rootDirectory();
    const std::string media = HVAppSettings::mediaRootDirectory();
    // The media folder must lie strictly below the root: root "/data" with media "/data/Media"
    // gives "Media", while "/database" does not count as below "/data".
    if (!root.empty() && media.size() > root.size() + 1 && media.starts_with(root) && media[root.size()] == '/') {
        return media.substr(root.size() + 1);
    }
    return "Media";
}

// The path below the served root a file of a package is fetched by.
std::string servedPath(const Entry& entry, const std::string& media) {
    // Databases are fetched by their own fileName below the root; every other file lies below the
    // media folder.
    return entry.kind == Kind::Database ? entry.fileName : media + "/" + entry.fileName;
}

std::string fileURL(const Entry& entry, const std::string& media) {
    return "/" + HVWebLibrary::escapeURLPath(servedPath(entry, media));
}

}  // namespace

std::optional<HVWebLibrary::PageRequest> HVWebLibrary::parsePageURI(std::string_view uri) {
    const auto question = uri.find('?');
    const std::string_view path = uri.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
    // The root URI gets a default request whatever the query.
    if (path == "/") return PageRequest{};
    if (!path.starts_with(kLibraryPrefix)) return std::nullopt;
    const std::string_view rest = path.substr(std::string_view(kLibraryPrefix).size());
    const auto slash = rest.find('/');
    // The package name is decoded: "/library/My%20Films/" names "My Films".
    auto name = decodeComponent(rest.substr(0, slash));
    if (!name || name->empty()) return std::nullopt;
    PageRequest request;
    request.package = std::move(*name);
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // "/library/x" and "/library/x/" both give the package page.
    if (tail.empty() || tail == "/") {
        request.kind = PageRequest::Kind::Package;
        return request;
    }
    if (!tail.starts_with("/play/")) return std::nullopt;
    const std::string_view number = tail.substr(6);
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), request.index);
    // The index must be all digits: "play/3x", "play/" and "play/+3" are refused.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    if (const auto t = queryValue(query, "t")) {
        double value = 0;
        const auto [tend, tec] = std::from_chars(t->data(), t->data() + t->size(), value);
        // t must be a whole, finite, non-negative number: "t=12.5" gives 12.5, while "t=-1" or
        // "t=abc" is ignored rather than refused.
        if (tec == std::errc() && tend == t->data() + t->size() && std::isfinite(value) && value >= 0) {
            request.start = value;
        }
    }
    request.kind = PageRequest::Kind::Player;
    return request;
}

std::optional<HVWebLibrary::Page> HVWebLibrary::pageForURI(std::string_view uri) const {
    const Templates& t = Templates::shared();
    // With templates missing, every URI gets this 500, even one parsePageURI would refuse.
    if (!t.ok) {
        return Page{500,
                    std::make_shared<const std::string>(
                        "<!DOCTYPE html><title>Halvena</title><p>The library pages are not installed.</p>"),
                    nullptr,
                    {{"Content-Type", "text/html; charset=utf-8"}}};
    }
    const auto request = parsePageURI(uri);
    if (!request) return std::nullopt;
    std::optional<Page> page;
    switch (request->kind) {
        case PageRequest::Kind::Library:
            page = libraryPage();
            break;
        case PageRequest::Kind::Package:
            page = packagePage(request->package);
            break;
        case PageRequest::Kind::Player:
            page = playerPage(request->package, request->index, request->start);
            break;
    }
    // Headers are added only to built pages; when a builder returns none, none is passed on.
    if (page) {
        page->headers = {{"Content-Type", "text/html; charset=utf-8"},
                         {"Content-Security-Policy", t.securityPolicy},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Cache-Control", "no-cache"}};
    }
    return page;
}

std::optional<HVWebLibrary::Page> HVWebLibrary::libraryPage() const {
    const Templates& t = Templates::shared();
    // The name is escaped for the page, while the raw name below is what the package cache
    // compares.
    const std::string name = escapeHTML(sharingName());
    const std::string media = mediaFolder();
    std::string rows;
    const std::string sharing = sharingName();
    for (const auto& shared : sharedPackages(documentRoot_)) {
        // A package that cannot be read is still listed, with "cannot be read" for its details.
        const auto package = PackageCache::shared().get(shared.path, documentRoot_, media, sharing).package;
        const std::string meta =
            package ? titlesText(package->titles) + " · " + sizeText(static_cast<std::int64_t>(package->totalSize))
                    : std::string("cannot be read");
        t.libraryPackage.render(rows, {{"url", "/library/" + escapeURLComponent(shared.name) + "/"},
                                       {"name", escapeHTML(shared.name)},
                                       {"meta", escapeHTML(meta)}});
    }
    // With no package rows, the library-empty template takes their place.
    if (rows.empty()) rows = t.libraryEmpty.render({});
    const std::string content = t.library.render({{"sharingName", name}, {"packages", rows}});
    Page page;
    page.html = std::make_shared<const std::string>(
        t.frame.render({{"title", name + " · Halvena"}, {"base", "/"}, {"sharingName", name}, {"content", content}}));
    return page;
}

std::optional<HVWebLibrary::Page> HVWebLibrary::packagePage(const std::string& name) const {
    const Templates& t = Templates::shared();
    std::optional<SharedPackage> shared;
    for (auto& p : sharedPackages(documentRoot_)) {
        // namesSharedByIndex keeps each name once, so at most one package matches.
        if (p.name == name) shared = std::move(p);
    }
    if (!shared) return std::nullopt;
    const std::string media = mediaFolder();
    const std::string sharingText = sharingName();
    const auto cached = PackageCache::shared().get(shared->path, documentRoot_, media, sharingText);
    const auto& package = cached.package;
    if (!package) return std::nullopt;
    // A kept page is reused only when its sharing name matches; get() returns none otherwise.
    if (cached.page) return Page{200, cached.page, cached.file, {}};
    const std::string packageName = escapeHTML(name);

    // Folders in the order their first title comes in the package; titles in package order.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> folders;
    for (std::size_t i = 0; i < package->entries.size(); ++i) {
        std::string folder = folderOf(package->entries[i].fileName);
        // Titles of one folder usually follow each other.
        auto it = !folders.empty() && folders.back().first == folder
                      ? std::prev(folders.end())
                      : std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
        if (it == folders.end()) {
            folders.emplace_back(std::move(folder), std::vector<std::size_t>{});
            it = std::prev(folders.end());
        }
        it->second.push_back(i);
    }
    const std::string meta =
        titlesText(package->titles) + " · " + sizeText(static_cast<std::int64_t>(package->totalSize));
    const std::string sharing = escapeHTML(sharingText);
    // Made in one string, each part where it goes: a page of thousands of titles is
    // hundreds of kilobytes, which building it inside out would copy twice more.
    auto html = std::make_shared<std::string>();
    // The reserve only saves reallocations; a larger page simply grows.
    html->reserve(package->entries.size() * 200 + 8192);
    std::string title, url, play;
    // title, url and play are reused from row to row, so each row allocates little.
    const auto titles = [&](const std::vector<std::size_t>& indexes) {
        for (const std::size_t i : indexes) {
            const Entry& e = package->entries[i];
            title.clear();
            appendEscapedHTML(title, e.title);
            const std::string size = sizeText(e.size);
            // Entries HVSafePath refused are shown without a file link or a player link.
            if (!e.safe) {
                t.unlinked.render(*html, {{"title", title}, {"size", size}, {"kind", kindText(e.kind)}});
                continue;
            }
            url = fileURL(e, media);
            // A relative link resolved against the page's base "/library/<name>/"; the number is
            // the position in entries, which playerPage looks up in the same cached order.
            play = "play/" + std::to_string(i);
            const Template& row = e.kind == Kind::Movie ? t.movie : e.kind == Kind::Picture ? t.picture : t.file;
            row.render(*html,
                       {{"title", title}, {"size", size}, {"kind", kindText(e.kind)}, {"url", url}, {"play", play}});
        }
    };
    const auto groups = [&] {
        for (const auto& group : folders) {
            const std::string& folder = group.first;
            t.folder.render(*html, {{"folder", folder.empty() ? packageName : escapeHTML(folder)}}, "titles",
                            [&] { titles(group.second); });
        }
    };
    // The frame's "content" slot holds the package template, whose "folders" slot holds each
    // folder, whose "titles" slot holds its rows, all written straight into *html.
    t.frame.render(*html,
                   {{"title", packageName + " · " + sharing},
                    {"base", "/library/" + escapeURLComponent(name) + "/"},
                    {"sharingName", sharing}},
                   "content", [&] {
                       t.package.render(*html, {{"name", packageName}, {"meta", meta}}, "folders", groups);
                   });
    Page page;
    page.html = std::move(html);
    // putPage keeps the page only if this package is still in the cache.
    PackageCache::shared().putPage(package, sharingText, page.html);
    return page;
}

namespace {
struct Chapter {
    std::string title;
    double start = 0;
};

// The chapters the package's iOS database lists for a movie, in order; none
// without a database or when the database does not know the movie.
std::vector<Chapter> chaptersFromDatabase(const std::string& root, const Package& package,
                                          const std::string& fileName) {
    std::vector<Chapter> out;
    for (const Entry& e : package.entries) {
        // Only listed databases that HVSafePath accepted are opened; the first one that knows the
        // movie gives the chapters.
        if (e.kind != Kind::Database || !e.safe) continue;
        const auto path = HVSafePath::join(root, e.fileName);
        struct stat st {};
        if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        try {
            // The model is loaded and the store opened read-only for each database on each
            // request; nothing here is cached.
            auto coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
            StoreOptions options;
            options.readOnly = true;
            HVError error;
            if (!coordinator->addPersistentStore(*path, options, &error)) {
                HVLog("HVWebLibrary: cannot open {}: {}", HVText::escaped(*path), error.description);
                continue;
            }
            ManagedObjectContext context(coordinator);
            for (const auto& object :
                 context.fetchObjectsForEntityName(HVMedia::kEntityName, Predicate::comparison("fileName", fileName))) {
                for (const auto& marker : HVMedia::cast(object).sortedMarkers()) {
                    out.push_back({marker.title().value_or(""), marker.startTime().value_or(0)});
                }
                return out;
            }
        } catch (const std::exception& ex) {
            HVLog("HVWebLibrary: reading chapters from {}: {}", HVText::escaped(*path), ex.what());
        }
    }
    return out;
}
}  // namespace

std::optional<HVWebLibrary::Page> HVWebLibrary::playerPage(const std::string& name, std::size_t index,
                                                           std::optional<double> start) const {
    const Templates& t = Templates::shared();
    std::optional<SharedPackage> shared;
    for (auto& p : sharedPackages(documentRoot_)) {
        if (p.name == name) shared = std::move(p);
    }
    if (!shared) return std::nullopt;
    const std::string media = mediaFolder();
    const auto package = PackageCache::shared().get(shared->path, documentRoot_, media, sharingName()).package;
    // An index past the end of entries gives no page.
    if (!package || index >= package->entries.size()) return std::nullopt;
    const Entry& entry = package->entries[index];
    // Only movies HVSafePath accepted get a player page; pictures, files and databases give none.
    if (entry.kind != Kind::Movie || !entry.safe) return std::nullopt;
    const std::string url = fileURL(entry, media);
    std::string chapterRows;
    for (const auto& chapter : chaptersFromDatabase(documentRoot_, *package, entry.fileName)) {
        const std::string seconds = secondsText(chapter.start);
        t.chapter.render(chapterRows, {{"start", seconds},
                                       {"play", "play/" + std::to_string(index)},
                                       {"title", escapeHTML(chapter.title)},
                                       {"time", clockText(chapter.start)}});
    }
    // Without chapters the whole chapter block is left out.
    const std::string chapters = chapterRows.empty() ? std::string() : t.chapters.render({{"chapters", chapterRows}});
    const std::string title = escapeHTML(entry.title);
    const std::string packageName = escapeHTML(name);
    const std::string content = t.player.render({{"package", packageName},
                                                 {"title", title},
                                                 {"src", start ? url + "#t=" + secondsText(*start) : url},
                                                 {"url", url},
                                                 {"size", sizeText(entry.size)},
                                                 {"chapters", chapters}});
    // Player pages are not cached; chapters are read again on each request.
    const std::string sharing = escapeHTML(sharingName());
    Page page;
    page.html =
        std::make_shared<const std::string>(t.frame.render({{"title", title + " · " + packageName},
                                                            {"base", "/library/" + escapeURLComponent(name) + "/"},
                                                            {"sharingName", sharing},
                                                            {"content", content}}));
    return page;
}

}  // namespace hv
