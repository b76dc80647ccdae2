/*
 * Turns the Apple XML property-list format into a Plist by driving expat's callbacks into a
 * Reader. The Reader keeps a stack of frames: the outer <plist>, then each open dictionary or
 * array. start pushes a container or opens a leaf, text gathers the leaf's characters, and end
 * either finishes the leaf or pops a container and attaches it to the frame below. Any breach of
 * the format calls fail, which keeps the first reason and stops expat. read feeds the input in 64
 * KiB pieces and turns either the Reader's reason or expat's error into an HVError.
 */
#include "core/PlistXMLReader.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace hv {
namespace {

// The element names the reader accepts; Unknown stands for every other name, and start refuses it.
enum class Element { Plist, Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Unknown };

// Linear scan with an exact, case-sensitive match, so "Dict" or "PLIST" comes back as Unknown.
Element elementNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Element> kElements[] = {
        {"plist", Element::Plist},   {"dict", Element::Dict},       {"array", Element::Array}, {"key", Element::Key},
        {"string", Element::String}, {"integer", Element::Integer}, {"real", Element::Real},   {"true", Element::True},
        {"false", Element::False},   {"date", Element::Date},       {"data", Element::Data},
    };
    for (const auto& [text, element] : kElements) {
        if (text == name) return element;
    }
    return Element::Unknown;
}

// Only XML's four white-space characters count; a form feed or any other control character is text
// and so makes a leaf malformed.
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool allSpace(std::string_view text) { return trimmed(text).empty(); }

// Decimal, or hexadecimal after "0x"; an optional sign. Values above the signed
// range keep their bits, as unsigned property-list integers always have here.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // Leading and trailing white space is allowed. One sign comes first, then an optional "0x",
    // e.g. "-0x10" gives negative, base 16, digits "10", magnitude 16, result -16.
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Needs more than two characters, so a lone "0x" stays base 10 and fails below when from_chars
    // stops at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Refuses an empty number and a second sign, as in "--5", "+-5" or "0x-5".
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Above INT64_MAX the bits carry over: "18446744073709551615" becomes -1.
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // A negative magnitude may reach 2^63, which maps straight to INT64_MIN because negating it as
    // int64 would overflow; "-9223372036854775809" is refused.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) return std::nullopt;
    return magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// Independent of the process's locale (a decimal comma must not change a file's meaning).
std::optional<double> parseReal(std::string_view text) {
    text = trimmed(text);
    // from_chars takes no leading '+', so one is stripped here and a second one, as in "++1", is
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range still gives a number for the platform's reader: infinity or zero.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Shifts the year to begin in March so the leap day falls last. For 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", every field in its range; nothing is carried over
// into another date.
std::optional<Plist::Date> parseDate(std::string_view text) {
    text = trimmed(text);
    // Fixed at 20 characters: no fraction of a second and no offset, so "2001-01-01T00:00:00.5Z"
    // is refused.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Digits only, so a sign or space inside a field is refused; four digits stay below 10000, so
    // value cannot overflow.
    const auto field = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
        unsigned value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // There is no year 0: the calendar goes from 1 BC to AD 1.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    static constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 2000 is one and 1900 is not, so "1900-02-29T00:00:00Z" is refused.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const unsigned days = kDaysInMonth[*month - 1] + (*month == 2 && leap ? 1 : 0);
    if (*day > days) return std::nullopt;
    // For 2001-01-01T00:00:00Z daysFromCivil gives 11323, so seconds = 11323 * 86400 = 978307200.
    const std::int64_t seconds =
        daysFromCivil(*year, *month, *day) * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
    return Plist::Date(std::chrono::seconds(seconds));
}

// The standard alphabet only; '-' and '_' give -1 and make parseData refuse.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with any XML white space between the characters.
std::optional<Plist::Bytes> parseData(std::string_view text) {
    Plist::Bytes out;
    // Three bytes per four characters, an upper bound since white space and padding also count in
    // text.size().
    out.bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (const char c : text) {
        if (isXMLSpace(c)) continue;
        // '=' is counted, not decoded; any alphabet character after it is refused at the check
        // below.
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding > 0) return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        // Each four characters give three bytes: values 19, 22, 5, 46 pack into bits 0x4D616E,
        // giving bytes 0x4D, 0x61, 0x6E.
        if (++count == 4) {
            out.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // One leftover character holds only 6 bits, less than a byte. The padding count is checked
    // only against 2, so input without padding is accepted.
    if (count == 1 || padding > 2) return std::nullopt;
    // Two leftover characters are 12 bits, one byte with 4 low bits dropped; three are 18 bits,
    // two bytes with 2 dropped.
    if (count == 2) out.bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (count == 3) {
        out.bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return out;
}

// A key given twice keeps the place of its first and the value of its last
// (as other readers of the format do), in n log n rather than n * n.
void dropRepeatedKeys(Plist::DictEntries& entries) {
    const std::size_t n = entries.size();
    if (n < 2) return;
    // Most dictionaries are a handful of distinct keys: compared pairwise they
    // need none of the buffers below.
    if (n <= 16) {
        bool repeated = false;
        for (std::size_t i = 1; i < n && !repeated; ++i) {
            for (std::size_t k = 0; k < i && !repeated; ++k) repeated = entries[k].first == entries[i].first;
        }
        if (!repeated) return;
    }
    // Sorting indices, not entries, leaves entries in place. stable_sort keeps equal keys in file
    // order, so each run of a key starts at its first entry and ends at its last.
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return entries[a].first < entries[b].first; });
    std::vector<bool> dropped(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && entries[order[j]].first == entries[order[i]].first) ++j;
        if (j - i > 1) {
            // Keys a, b, a with values 1, 2, 3 sort to order 0, 2, 1; the run 0, 2 puts 3 into
            // entry 0 and marks entry 2, leaving a=3, b=2.
            entries[order[i]].second = std::move(entries[order[j - 1]].second);
            for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
            any = true;
        }
        i = j;
    }
    if (!any) return;
    std::size_t out = 0;
    // Compacts in place, keeping the survivors' relative order.
    for (std::size_t i = 0; i < n; ++i) {
        if (!dropped[i]) {
            if (out != i) entries[out] = std::move(entries[i]);
            ++out;
        }
    }
    entries.resize(out);
}

// Collects expat's events into a Plist tree; one Reader serves one parse.
class Reader {
public:
    Reader(XML_Parser parser, PlistXMLReader::Limits limits) : parser_(parser), limits_(limits) {}

    void start(const char* name) {
        // Once a failure is recorded, later callbacks change nothing.
        if (!failure_.empty()) return;
        const Element element = elementNamed(name);
        // A leaf holds text only, so <string><b/></string> is refused even for an element that is
        // known.
        if (inLeaf_) return fail(std::string("element <") + name + "> inside a value");
        if (element == Element::Unknown) return fail(std::string("unknown element <") + name + ">");
        // With an empty stack only a first <plist> may open. Its frame holds no value; attach puts
        // the single value into root_ instead.
        if (stack_.empty()) {
            if (element != Element::Plist || sawPlist_) return fail("the document is not a <plist>");
            sawPlist_ = true;
            stack_.push_back({Element::Plist, Plist(), {}, false});
            return;
        }
        Frame& parent = stack_.back();
        if (element == Element::Plist) return fail("<plist> inside a property list");
        // A key needs a dictionary parent whose previous key already has its value.
        if (element == Element::Key) {
            if (parent.element != Element::Dict) return fail("<key> outside a dictionary");
            if (parent.hasKey) return fail("two keys without a value between them");
        } else {
            // Every element other than <key> is a value, containers and <true/> alike, and each
            // counts against maxValues.
            if (parent.element == Element::Dict && !parent.hasKey) return fail("a dictionary value without a key");
            if (parent.element == Element::Plist && root_) return fail("more than one value in <plist>");
            if (++values_ > limits_.maxValues) {
                return fail("more than " + std::to_string(limits_.maxValues) + " values");
            }
        }
        if (element == Element::Dict || element == Element::Array) {
            // The stack includes the <plist> frame, so with maxDepth 256 a 257th nested container
            // is refused.
            if (static_cast<int>(stack_.size()) > limits_.maxDepth) {
                return fail("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
            }
            stack_.push_back({element, element == Element::Dict ? Plist::dict() : Plist::array(), {}, false});
            return;
        }
        // The leaf's text gathers in text_ until its end tag.
        inLeaf_ = true;
        leaf_ = element;
        text_.clear();
    }

    // expat only reports an end that matches the latest open start, so it belongs to either the
    // open leaf or the top frame.
    void end() {
        if (!failure_.empty()) return;
        if (inLeaf_) {
            inLeaf_ = false;
            finishLeaf();
            return;
        }
        // The frame leaves the stack before attach so that attach finds its parent on top.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.element == Element::Plist) {
            if (!root_) fail("<plist> holds no value");
            return;
        }
        if (frame.element == Element::Dict) {
            if (frame.hasKey) return fail("a dictionary key without a value");
            // Repeated keys are resolved once, when the whole dictionary is known.
            dropRepeatedKeys(*frame.value.dictEntries());
        }
        attach(std::move(frame.value));
    }

    // expat may split one run of text across several calls, so pieces are appended.
    void text(std::string_view data) {
        if (!failure_.empty()) return;
        if (inLeaf_) {
            text_.append(data);
        } else if (!allSpace(data)) {
            // White space between elements is allowed; any other text there is refused.
            fail("text outside a value");
        }
    }

    // Keeps the first reason. Stopping with XML_FALSE cannot be resumed and makes XML_Parse return
    // an error, which read outranks with this reason.
    void fail(std::string why) {
        if (failure_.empty()) failure_ = std::move(why);
        XML_StopParser(parser_, XML_FALSE);
    }

    const std::string& failure() const { return failure_; }
    std::optional<Plist>& root() { return root_; }

private:
    struct Frame {
        Element element;
        Plist value;
        std::string key;
        bool hasKey;
    };

    // Runs at a leaf's end tag, with text_ complete.
    void finishLeaf() {
        Frame& parent = stack_.back();
        switch (leaf_) {
            case Element::Key:
                // A key is held in the dictionary's frame until its value arrives through attach.
                parent.key = std::move(text_);
                parent.hasKey = true;
                return;
            case Element::String:
                return attach(Plist(std::move(text_)));
            case Element::Integer:
                if (auto v = parseInteger(text_)) return attach(Plist(*v));
                return fail("malformed <integer>");
            case Element::Real:
                if (auto v = parseReal(text_)) return attach(Plist(*v));
                return fail("malformed <real>");
            case Element::True:
            case Element::False:
                // <true/> and <false/> may hold white space but no other text.
                if (!allSpace(text_)) return fail("text inside <true/> or <false/>");
                return attach(Plist(leaf_ == Element::True));
            case Element::Date:
                if (auto v = parseDate(text_)) return attach(Plist(*v));
                return fail("malformed <date>");
            case Element::Data:
                if (auto v = parseData(text_)) return attach(Plist(std::move(*v)));
                return fail("malformed <data>");
            // start lets only Key, String, Integer, Real, True, False, Date and Data become
            // leaves.
            default:
                return fail("unexpected element");
        }
    }

    // For a dictionary parent, start has already made sure a key is pending.
    void attach(Plist value) {
        Frame& parent = stack_.back();
        if (parent.element == Element::Plist) {
            root_ = std::move(value);
        } else if (parent.element == Element::Dict) {
            // Repeated keys stay here until end passes the finished dictionary to
            // dropRepeatedKeys.
            parent.value.dictEntries()->emplace_back(std::move(parent.key), std::move(value));
            parent.key.clear();
            parent.hasKey = false;
        } else {
            parent.value.arrayItems()->push_back(std::move(value));
        }
    }

    XML_Parser parser_;
    PlistXMLReader::Limits limits_;
    std::vector<Frame> stack_;
    bool sawPlist_ = false;
    bool inLeaf_ = false;
    Element leaf_ = Element::Unknown;
    std::string text_;
    std::size_t values_ = 0;
    std::optional<Plist> root_;
    std::string failure_;
};

// Deleter for unique_ptr, so the parser is freed on every return from read.
struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::optional<Plist> PlistXMLReader::read(std::string_view text, HVError* error, Limits limits) {
    const auto refuse = [&](const std::string& why) -> std::optional<Plist> {
        if (error) *error = HVError{"HVPlistErrorDomain", EINVAL, "not a property list: " + why};
        return std::nullopt;
    };
    // XML_Parse takes an int length, so input beyond INT32_MAX is refused before parsing.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return refuse("too large");
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return refuse("out of memory");
    Reader reader(parser.get(), limits);
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(
        parser.get(),
        [](void* user, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(user)->start(name); },
        [](void* user, const XML_Char*) { static_cast<Reader*>(user)->end(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* user, const XML_Char* s, int length) {
        static_cast<Reader*>(user)->text(std::string_view(s, static_cast<std::size_t>(length)));
    });
    // Entities are where expansion bombs live, and a property list needs none
    // beyond the predefined ones.
    XML_SetEntityDeclHandler(parser.get(), [](void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(user)->fail("entity declarations are not allowed");
    });
    // A reference to an entity that is not defined is reported as skipped; it is refused here
    // instead of being dropped.
    XML_SetSkippedEntityHandler(parser.get(), [](void* user, const XML_Char* name, int) {
        static_cast<Reader*>(user)->fail(std::string("undefined entity &") + name + ";");
    });
    // In pieces: given the whole text at once, the parser keeps a copy of it.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    XML_Status status = XML_STATUS_OK;
    // For 150 KiB of text the pieces are 64, 64 and 22 KiB, and only the last is marked final.
    // Empty text makes one final call of length 0, which expat reports as an error.
    for (std::size_t at = 0; status == XML_STATUS_OK && reader.failure().empty();) {
        const std::size_t n = std::min(kPiece, text.size() - at);
        const bool last = at + n == text.size();
        status = XML_Parse(parser.get(), text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
        at += n;
        if (last) break;
    }
    // The Reader's reason comes first, since its stop also makes status an error.
    if (!reader.failure().empty()) return refuse(reader.failure());
    if (status != XML_STATUS_OK) {
        return refuse(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    if (!reader.root()) return refuse("no <plist> value");
    return std::move(reader.root());
}

// The default Limits from PlistXMLReader::Limits.
std::optional<Plist> PlistXMLReader::read(std::string_view text, HVError* error) { return read(text, error, Limits{}); }

}  // namespace hv
