#include "net/server/HVPackageScan.h"

#include "core/Plist.h"

#include <array>
#include <cstring>

namespace hv {
namespace {

// Every check below may decline a text the property-list reader would take (the
// caller then reads it that way), but must never take one the reader would refuse
// or read otherwise.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    bool document(std::vector<HVPackageScan::Entry>& out) {
        // Line ends that XML would turn into "\n" are left to the full reader.
        if (std::memchr(s_.data(), '\r', s_.size())) return false;
        // The declaration only as the very first bytes, as XML has it.
        eat("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        space();
        if (eat("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">")) {
            space();
        }
        if (!eat("<plist version=\"1.0\">") && !eat("<plist>")) return false;
        space();
        if (!eat("<dict>")) return false;
        bool sawFiles = false;
        for (;;) {
            space();
            if (eat("</dict>")) break;
            if (!key(key_)) return false;
            if (key_ == "files") {
                if (sawFiles) return false;
                sawFiles = true;
                if (!files(out)) return false;
            } else if (!skipValue(2)) {
                return false;
            }
        }
        space();
        if (!eat("</plist>")) return false;
        space();
        return sawFiles && p_ == s_.size();
    }

private:
    enum class Type { None, String, Integer, Bool, Other };
    struct Leaf {
        Type type = Type::None;
        std::string text;
        std::int64_t integer = 0;
        bool boolean = false;
    };

    bool files(std::vector<HVPackageScan::Entry>& out) {
        space();
        if (eat("<array/>")) return count();
        if (!eat("<array>") || !count()) return false;
        for (;;) {
            space();
            if (eat("</array>")) return true;
            if (!eat("<dict>") || !count()) return false;
            Leaf name, title, size, database;
            for (;;) {
                space();
                if (eat("</dict>")) break;
                if (!key(key_)) return false;
                Leaf* into = key_ == "fileName"      ? &name
                             : key_ == "title"       ? &title
                             : key_ == "fileSize"    ? &size
                             : key_ == "iOSDatabase" ? &database
                                                     : nullptr;
                if (!into) {
                    if (!skipValue(4)) return false;
                    continue;
                }
                // The reader keeps one of repeated keys: which one is its business.
                if (into->type != Type::None) return false;
                if (!leaf(*into)) return false;
            }
            if (name.type != Type::String) continue;
            HVPackageScan::Entry entry;
            entry.fileName = std::move(name.text);
            if (title.type == Type::String) entry.title = std::move(title.text);
            if (size.type == Type::Integer) entry.size = size.integer;
            switch (database.type) {
                case Type::None:
                    break;
                case Type::Bool:
                    entry.database = database.boolean;
                    break;
                case Type::Integer:
                    entry.database = database.integer != 0;
                    break;
                case Type::String: {
                    const char c = database.text.empty() ? '\0' : database.text[0];
                    entry.database = c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
                    break;
                }
                case Type::Other:  // a date, dictionary or array counts as false
                    break;
            }
            out.push_back(std::move(entry));
        }
    }

    // One value of any kind, its contents checked and dropped.
    bool skipValue(int depth) {
        if (depth > 64) return false;
        space();
        if (eat("<dict/>") || eat("<array/>")) return count();
        if (eat("<dict>")) {
            if (!count()) return false;
            for (;;) {
                space();
                if (eat("</dict>")) return true;
                if (!key(key_) || !skipValue(depth + 1)) return false;
            }
        }
        if (eat("<array>")) {
            if (!count()) return false;
            for (;;) {
                space();
                if (eat("</array>")) return true;
                if (!skipValue(depth + 1)) return false;
            }
        }
        return leaf(scratch_, false);
    }

    // A value that is no dictionary or array; those are kept as Other.
    // keepString: whether a string's text is wanted, or only checked.
    bool leaf(Leaf& leaf, bool keepString = true) {
        space();
        if (!count()) return false;
        if (eat("<string>")) {
            leaf.type = Type::String;
            return text(keepString ? &leaf.text : nullptr) && eat("</string>");
        }
        if (eat("<string/>")) {
            leaf.type = Type::String;
            leaf.text.clear();
            return true;
        }
        if (eat("<true/>") || eat("<false/>")) {
            leaf.type = Type::Bool;
            leaf.boolean = s_[p_ - 4] == 'u';  // "<true/>"
            return true;
        }
        if (eat("<integer>")) {
            leaf.type = Type::Integer;
            return text(&leaf.text) && eat("</integer>") && integer(leaf.text, leaf.integer);
        }
        if (eat("<date>")) {
            leaf.type = Type::Other;
            return text(&leaf.text) && eat("</date>") && plainDate(leaf.text);
        }
        // Only the exact tokens skipValue() takes: on any other it would come back here.
        if (ahead("<dict>") || ahead("<dict/>") || ahead("<array>") || ahead("<array/>")) {
            // A dictionary or array where a title or size was expected.
            leaf.type = Type::Other;
            return skipValue(3);
        }
        return false;
    }

    // Decimal digits with an optional minus, well inside the 64-bit range.
    static bool integer(std::string_view text, std::int64_t& value) {
        const bool negative = !text.empty() && text[0] == '-';
        if (negative) text.remove_prefix(1);
        if (text.empty() || text.size() > 18) return false;
        std::int64_t v = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        value = negative ? -v : v;
        return true;
    }

    // "YYYY-MM-DDTHH:MM:SSZ" with a day every month has: more is for the full reader.
    static bool plainDate(std::string_view t) {
        if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
            t[19] != 'Z') {
            return false;
        }
        const auto field = [&](std::size_t at, std::size_t length, int low, int high) {
            int value = 0;
            for (std::size_t i = at; i < at + length; ++i) {
                if (t[i] < '0' || t[i] > '9') return false;
                value = value * 10 + (t[i] - '0');
            }
            return value >= low && value <= high;
        };
        return field(0, 4, 1000, 9999) && field(5, 2, 1, 12) && field(8, 2, 1, 28) && field(11, 2, 0, 23) &&
               field(14, 2, 0, 59) && field(17, 2, 0, 59);
    }

    bool key(std::string& out) { return eat("<key>") && text(&out) && eat("</key>"); }

    // Character data up to the next "<" (into out, unless null): the five predefined
    // entities decoded, and only characters XML allows, in well-formed UTF-8.
    bool text(std::string* out) {
        // The printable ASCII characters that stand for themselves, looked up a byte at a
        // time: most of a package's text is these.
        static constexpr auto kPlain = [] {
            std::array<bool, 256> plain{};
            for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '<' && c != '&' && c != ']';
            plain[0x7f] = true;
            return plain;
        }();
        if (out) out->clear();
        std::size_t run = p_;
        const auto flush = [&] {
            if (out) out->append(s_.data() + run, p_ - run);
        };
        const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t size = s_.size();
        while (p_ < size) {
            if (kPlain[bytes[p_]]) {
                ++p_;
                continue;
            }
            const unsigned char c = bytes[p_];
            if (c == '<') {
                flush();
                return true;
            }
            if (c == '\t' || c == '\n') {
                ++p_;
            } else if (c == ']') {
                if (s_.substr(p_, 3) == "]]>") return false;
                ++p_;
            } else if (c == '&') {
                flush();
                static constexpr std::pair<std::string_view, char> kEntities[] = {
                    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
                bool known = false;
                for (const auto& [name, ch] : kEntities) {
                    if (s_.substr(p_, name.size()) == name) {
                        if (out) out->push_back(ch);
                        p_ += name.size();
                        known = true;
                        break;
                    }
                }
                if (!known) return false;
                run = p_;
            } else if (c >= 0x80) {
                if (!utf8()) return false;
            } else {
                return false;
            }
        }
        return false;
    }

    // One multi-byte UTF-8 character at p_, a character XML allows.
    bool utf8() {
        const auto at = [&](std::size_t i) { return p_ + i < s_.size() ? static_cast<unsigned char>(s_[p_ + i]) : 0; };
        const unsigned c = at(0);
        const auto cont = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p_ += 2;
            return true;
        }
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            const unsigned cp = (c & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
            p_ += 3;
            return true;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            const unsigned cp = (c & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
            if (cp < 0x10000 || cp > 0x10FFFF) return false;
            p_ += 4;
            return true;
        }
        return false;
    }

    bool count() { return ++values_ < Plist::kMaxValues / 2; }

    void space() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n')) ++p_;
    }

    bool ahead(std::string_view token) const { return s_.compare(p_, token.size(), token) == 0; }

    // Tokens all start with "<": their second byte rules most of them out cheaply.
    bool eat(std::string_view token) {
        if (s_.size() - p_ < token.size() || s_[p_ + 1] != token[1] ||
            std::memcmp(s_.data() + p_, token.data(), token.size()) != 0) {
            return false;
        }
        p_ += token.size();
        return true;
    }

    std::string_view s_;
    std::size_t p_ = 0;
    std::size_t values_ = 0;
    std::string key_;
    Leaf scratch_;
};

}  // namespace

std::optional<std::vector<HVPackageScan::Entry>> HVPackageScan::entries(std::string_view text) {
    std::vector<Entry> out;
    if (!Scanner(text).document(out)) return std::nullopt;
    return out;
}

}  // namespace hv
