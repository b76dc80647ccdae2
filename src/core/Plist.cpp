/*
 * Converts property lists between bytes and Plist values, and writes them as Apple-style XML. On
 * the read side, fromBytes caps the size and sends text to PlistXMLReader. Binary input is checked
 * by binaryRefusal before libplist parses it, and fromNode then copies the libplist tree into a
 * Plist under a depth limit. On the write side, XMLWriter walks a Plist recursively and either
 * builds one string (toXML, appendXML) or hands pieces to a sink (writeFile). writeFile first
 * refuses any text that allTextWritable rejects, and the scalar accessors convert between kinds
 * with fallbacks.
 */
#include "core/Plist.h"

#include "core/HVFileIO.h"
#include "core/HVText.h"
#include "core/PlistXMLReader.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

namespace hv {
namespace {
// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
constexpr std::int64_t kAppleEpochOffset = 978307200;

// Lets a PlistPtr free a libplist tree with plist_free when it goes out of scope.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A binary property list of one date is "bplist00", the marker 0x33 and the
// seconds since 2001 as a big-endian double.
std::optional<double> dateSeconds(plist_t node) {
    char* bytes = nullptr;
    uint32_t length = 0;
    // The node is serialised on its own, so its bytes are the 8-byte header followed directly by
    // the date object.
    plist_to_bin(node, &bytes, &length);
    std::optional<double> seconds;
    // Output shorter than 17 bytes, or with another marker, yields no value, and fromNode then
    // refuses the date.
    if (bytes && length >= 17 && static_cast<unsigned char>(bytes[8]) == 0x33) {
        std::uint64_t bits = 0;
        // Assembles the eight bytes big-endian into an integer, then copies its bits unchanged
        // into a double.
        for (int i = 9; i < 17; ++i) bits = bits << 8 | static_cast<unsigned char>(bytes[i]);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        seconds = value;
    }
    // Freed on both paths, including when plist_to_bin produced nothing.
    plist_to_bin_free(bytes);
    return seconds;
}

std::optional<Plist> fromNode(plist_t node, int depth) {
    // Depth is counted from the root at 0, so a list nested deeper than kMaxDepth gives no value
    // at all rather than a truncated one.
    if (depth > Plist::kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Plist(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Stored as a signed 64-bit integer, the only integer kind Plist has.
            return Plist(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return Plist(v);
        }
        case PLIST_STRING: {
            // The pointer form: the copying getter asserts on strings with an embedded NUL.
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            // strnlen stops at the first NUL within the reported length, and a null pointer gives
            // an empty string.
            return Plist(s ? std::string(s, strnlen(s, length)) : std::string());
        }
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_key_val(node, &s);
            Plist result(std::string(s ? s : ""));
            // The key arrives as an allocated copy; it is freed here once the Plist holds its own
            // copy.
            std::free(s);
            return result;
        }
        case PLIST_DATE: {
            // libplist hands dates out as a 32-bit count of seconds (1901 to 2038 only),
            // but keeps the file's 64-bit real: read that back from the node written alone.
            const auto since2001 = dateSeconds(node);
            // A missing or non-finite value, or one above 1e13 seconds in magnitude, is refused,
            // and the whole list with it.
            if (!since2001 || !std::isfinite(*since2001) || std::fabs(*since2001) > 1e13) return std::nullopt;
            // Rounded down to whole microseconds, so -1.0000005 seconds becomes -1000001
            // microseconds.
            const auto micros = static_cast<std::int64_t>(std::floor(*since2001 * 1e6));
            // Adding kAppleEpochOffset turns seconds since 2001 into a Date counted from 1970.
            return Plist(Plist::Date(std::chrono::seconds(kAppleEpochOffset) + std::chrono::microseconds(micros)));
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* d = plist_get_data_ptr(node, &len);
            Plist::Bytes bytes;
            // A null data pointer leaves the bytes empty.
            if (d) bytes.bytes.assign(reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d) + len);
            return Plist(std::move(bytes));
        }
        case PLIST_UID: {
            uint64_t v = 0;
            plist_get_uid_val(node, &v);
            // UIDs become plain integers, so the XML writer later writes them as integer elements.
            return Plist(static_cast<std::int64_t>(v));
        }
        case PLIST_ARRAY: {
            Plist::ArrayItems items;
            const uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto child = fromNode(plist_array_get_item(node, i), depth + 1);
                // One child that cannot be converted makes the whole array fail, and with it the
                // whole list.
                if (!child) return std::nullopt;
                items.push_back(std::move(*child));
            }
            return Plist(std::move(items));
        }
        case PLIST_DICT: {
            Plist::DictEntries entries;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (true) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null value marks the end of the iteration; any key handed out with it is still
                // freed.
                if (!value) {
                    std::free(key);
                    break;
                }
                auto child = fromNode(value, depth + 1);
                std::string keyString(key ? key : "");
                std::free(key);
                if (!child) {
                    // The iterator is freed on the failure path as well.
                    std::free(it);
                    return std::nullopt;
                }
                entries.emplace_back(std::move(keyString), std::move(*child));
            }
            std::free(it);
            // Entries keep the order in which libplist iterates them.
            return Plist::dict(std::move(entries));
        }
        default:
            // Any other node type makes the conversion fail.
            return std::nullopt;
    }
}

// libplist aborts (an assertion) on a binary dictionary key with an embedded NUL;
// look for such keys before handing it the bytes. Anything malformed is left to
// libplist, which refuses it.
std::string binaryRefusal(std::string_view bytes) {
    // Returns an empty string when the bytes may go on to libplist, and otherwise the reason for
    // refusing them.
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t n = bytes.size();
    // Bytes too short to hold the 8-byte header and the 32-byte trailer are left to libplist.
    if (n < 8 + 32) return {};
    const auto bigEndian = [](const uint8_t* q, unsigned size) {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v = v << 8 | q[i];
        return v;
    };
    // The trailer is the last 32 bytes, and its fields are read at fixed offsets within it.
    const uint8_t* trailer = p + n - 32;
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    const uint64_t numObjects = bigEndian(trailer + 8, 8);
    const uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const uint64_t topObject = bigEndian(trailer + 16, 8);
    // A trailer that does not fit the bytes is left to libplist. These checks also keep every
    // offset-table read in objectAt inside the buffer, since tableOffset + numObjects * offsetSize
    // <= n.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || tableOffset >= n ||
        numObjects > (n - tableOffset) / offsetSize) {
        return {};
    }
    const auto objectAt = [&](uint64_t index) -> std::optional<uint64_t> {
        // Indexes past the object count and offsets past the end give nothing, and callers skip
        // such references.
        if (index >= numObjects) return std::nullopt;
        const uint64_t offset = bigEndian(p + tableOffset + index * offsetSize, offsetSize);
        if (offset >= n) return std::nullopt;
        return offset;
    };
    // The element count of a string, array or dictionary object and where its contents start.
    const auto countAt = [&](uint64_t offset, uint64_t& count, uint64_t& start) {
        // The low nibble of the marker byte is the count, unless it is 15. In that case an integer
        // object follows, and its low nibble k gives a big-endian count of 2^k bytes; a low nibble
        // of 1, for example, means a two-byte count.
        count = p[offset] & 0x0f;
        start = offset + 1;
        if (count != 0x0f) return true;
        if (start >= n || (p[start] & 0xf0) != 0x10) return false;
        const unsigned size = 1u << (p[start] & 0x0f);
        // A count wider than 8 bytes, or one that runs past the end, is treated as unreadable.
        if (size > 8 || start + 1 + size > n) return false;
        count = bigEndian(p + start + 1, size);
        start += 1 + size;
        return true;
    };
    const auto stringHasNul = [&](uint64_t offset) {
        const unsigned kind = p[offset] >> 4;  // 5: ASCII, 6: UTF-16 big-endian
        uint64_t count = 0, start = 0;
        if ((kind != 5 && kind != 6) || !countAt(offset, count, start) || count > n) return false;
        // UTF-16 counts code units, so the byte length is twice the count.
        const uint64_t length = kind == 6 ? count * 2 : count;
        if (start + length > n) return false;
        if (kind == 5) return std::memchr(p + start, 0, length) != nullptr;
        for (uint64_t i = 0; i < length; i += 2) {
            // Only an aligned pair of zero bytes is a NUL code unit.
            if (p[start + i] == 0 && p[start + i + 1] == 0) return true;
        }
        return false;
    };
    // The references of an array, set or dictionary object (keys, then values).
    const auto childrenOf = [&](uint64_t index, uint64_t& count, uint64_t& start) {
        const auto offset = objectAt(index);
        if (!offset) return false;
        const unsigned kind = p[*offset] >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return false;
        if (!countAt(*offset, count, start) || count > n / refSize) return false;
        // The dictionary kind holds keys and then values, so it has two references per counted
        // entry.
        if (kind == 0xD) count *= 2;
        // count is checked against n / refSize both before and after doubling, so count * refSize
        // cannot overflow.
        return count <= n / refSize && start + count * refSize <= n;
    };
    for (uint64_t i = 0; i < numObjects; ++i) {
        const auto offset = objectAt(i);
        // Only dictionary objects are scanned here, for their key references.
        if (!offset || (p[*offset] >> 4) != 0xD) continue;
        uint64_t count = 0, start = 0;
        if (!countAt(*offset, count, start) || count > n / refSize || start + count * refSize > n) continue;
        for (uint64_t k = 0; k < count; ++k) {
            // Only the first count references are keys; the values follow them and are not checked
            // here.
            const auto key = objectAt(bigEndian(p + start + k * refSize, refSize));
            if (key && stringHasNul(*key)) return "property list has a key with a NUL character";
        }
    }
    // A string cut short at a NUL would read as another name.
    for (uint64_t i = 0; i < numObjects; ++i) {
        const auto offset = objectAt(i);
        // This pass checks every string object, not only those used as keys.
        if (offset && stringHasNul(*offset)) return "property list has a string with a NUL character";
    }
    // Objects may be shared by many references, and each reference becomes a copy
    // when read: count the values after expansion (memoised, without recursion)
    // and the depth, before any copy is made.
    if (numObjects > 2 * Plist::kMaxValues) return "property list holds too many values";
    std::vector<uint64_t> expanded(numObjects, 0);  // 0: not yet counted
    // The longest chain of references below each finished object.
    std::vector<uint32_t> depthBelow(numObjects, 0);
    std::vector<uint8_t> state(numObjects, 0);  // 1: on the path, 2: done
    // One level of the depth-first walk: the object, the next reference to visit, and the count
    // and start of its references.
    struct Step {
        uint64_t index, next, count, start;
    };
    std::vector<Step> path;
    // Marks an object as on the path and pushes it, or returns a reason to refuse. A reference
    // back to an object still on the path is a cycle. A finished object reached where the path
    // length plus its known depth below exceeds kMaxDepth is nested too deeply.
    const auto enter = [&](uint64_t index) -> const char* {
        if (index >= numObjects) return nullptr;  // left to the parser, which refuses it
        if (state[index] == 1) return "property list refers to itself";
        if (state[index] == 2) {
            return path.size() + depthBelow[index] > static_cast<size_t>(Plist::kMaxDepth)
                       ? "property list nested too deeply"
                       : nullptr;
        }
        if (path.size() > static_cast<size_t>(Plist::kMaxDepth)) return "property list nested too deeply";
        state[index] = 1;
        Step step{index, 0, 0, 0};
        // Objects without children, or with unreadable ones, are pushed with nothing to visit and
        // finish at once.
        if (!childrenOf(index, step.count, step.start)) step.count = 0;
        path.push_back(step);
        return nullptr;
    };
    // A top object outside the table is left to libplist.
    if (topObject < numObjects) {
        if (const char* why = enter(topObject)) return why;
    }
    while (!path.empty()) {
        Step& step = path.back();
        // Visits the children one at a time, and the step is revisited after each child, so the
        // walk needs no recursion.
        if (step.next < step.count) {
            const uint64_t child = bigEndian(p + step.start + step.next * refSize, refSize);
            ++step.next;
            if (const char* why = enter(child)) return why;
            continue;
        }
        // Every child is finished by now, so the totals come from memoised counts. An array
        // holding the same 1000-string array twice counts 1 + 2 × 1001 = 2003 values, though the
        // bytes hold only 1002 objects.
        uint64_t total = 1;
        uint32_t depth = 0;
        for (uint64_t k = 0; k < step.count; ++k) {
            const uint64_t child = bigEndian(p + step.start + k * refSize, refSize);
            // References outside the table were never entered and add nothing.
            if (child >= numObjects) continue;
            total += expanded[child];
            depth = std::max(depth, depthBelow[child] + 1);
            // Refused as soon as the running total passes kMaxValues.
            if (total > Plist::kMaxValues) return "property list holds too many values";
        }
        expanded[step.index] = total;
        depthBelow[step.index] = depth;
        // A finished object is reused by later references without being walked again.
        state[step.index] = 2;
        path.pop_back();
    }
    return {};
}

}  // namespace

// Entries are kept as given, repeated keys included. get and set act on the first entry with a
// key, while the XML writer writes the last value in the first entry's place.
Plist Plist::dict(DictEntries entries) {
    Plist p;
    p.value_ = std::move(entries);
    return p;
}

Plist Plist::array(ArrayItems items) {
    Plist p;
    p.value_ = std::move(items);
    return p;
}

std::string Plist::stringValue(const std::string& fallback) const {
    if (const auto* s = stringPtr()) return *s;
    return fallback;
}

std::int64_t Plist::integerValue(std::int64_t fallback) const {
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
    // A real is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
    if (const auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
    if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
    if (const auto* s = stringPtr()) {
        char* end = nullptr;
        errno = 0;
        // strtoll reads only the leading number, so "42abc" gives 42. No digits, or an
        // out-of-range number, gives the fallback.
        const long long v = std::strtoll(s->c_str(), &end, 10);
        if (end != s->c_str() && errno == 0) return v;
    }
    return fallback;
}

double Plist::realValue(double fallback) const {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1.0 : 0.0;
    if (const auto* s = stringPtr()) {
        char* end = nullptr;
        // As with integers, a leading number is enough, so "1.5kg" gives 1.5.
        const double v = std::strtod(s->c_str(), &end);
        if (end != s->c_str()) return v;
    }
    return fallback;
}

bool Plist::boolValue(bool fallback) const {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i != 0;
    if (const auto* d = std::get_if<double>(&value_)) return *d != 0;
    if (const auto* s = stringPtr()) {
        if (s->empty()) return false;
        const char c = (*s)[0];
        // Only the first character counts: "YES" and "10" are true, while "no" and "0" are false.
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return fallback;
}

// Whole seconds since 2001, the fraction dropped toward zero as libplist drops it.
std::string Plist::dateText(Date date) {
    // The Date's count since 1970, taken here as microseconds.
    const std::int64_t micros = date.time_since_epoch().count();
    // Floors to whole seconds and then shifts to 2001, so a date 10.5 seconds before 2001 gives
    // -11.
    std::int64_t whole = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0) - kAppleEpochOffset;
    // A negative result that had a fraction moves back toward zero, turning -11 into -10.
    if (whole < 0 && micros % 1000000 != 0) whole += 1;
    // Only years 1 to 9999 have a text; a date outside them is written as the nearest one.
    constexpr std::int64_t kFirst = -62135596800 - kAppleEpochOffset;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799 - kAppleEpochOffset;   // 9999-12-31T23:59:59Z
    // Clamping keeps the year within four digits for the buffer below.
    whole = std::clamp(whole, kFirst, kLast);
    // The calendar worked out directly: gmtime and strftime cost more than the
    // rest of an entry.
    const std::int64_t t = whole + kAppleEpochOffset;
    // The remainder is made non-negative, so t = -1 gives second 86399 of day -1, which is
    // 1969-12-31T23:59:59Z.
    const std::int64_t secondOfDay = ((t % 86400) + 86400) % 86400;
    const std::chrono::sys_days day{std::chrono::days{(t - secondOfDay) / 86400}};
    const std::chrono::year_month_day ymd{day};
    char buffer[] = "0000-00-00T00:00:00Z";
    // Writes the last digits of value right to left into a fixed width, padding with zeros.
    const auto put = [&buffer](std::size_t at, unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            buffer[at + static_cast<std::size_t>(i)] = char('0' + value % 10);
    };
    put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, static_cast<unsigned>(secondOfDay / 3600), 2);
    put(14, static_cast<unsigned>(secondOfDay / 60 % 60), 2);
    put(17, static_cast<unsigned>(secondOfDay % 60), 2);
    // Leaves out the buffer's terminating NUL.
    return std::string(buffer, sizeof buffer - 1);
}

std::chrono::system_clock::time_point Plist::clockTime(Date date) {
    using Clock = std::chrono::system_clock;
    // The bounds are rounded inward to the Date's unit, so the converted time point stays within
    // what system_clock can hold.
    constexpr auto kFirst = std::chrono::ceil<Date::duration>(Clock::time_point::min());
    constexpr auto kLast = std::chrono::floor<Date::duration>(Clock::time_point::max());
    return Clock::time_point(std::clamp(date, kFirst, kLast));
}

std::optional<Plist::Date> Plist::dateValue() const {
    if (const auto* d = std::get_if<Date>(&value_)) return *d;
    return std::nullopt;
}

// A linear search in which the first entry with the key wins; a value that is not a dictionary has
// no keys.
const Plist* Plist::get(const std::string& key) const {
    if (const auto* entries = dictEntries()) {
        for (const auto& [k, v] : *entries) {
            if (k == key) return &v;
        }
    }
    return nullptr;
}

Plist* Plist::get(const std::string& key) { return const_cast<Plist*>(static_cast<const Plist*>(this)->get(key)); }

void Plist::set(const std::string& key, Plist value) {
    // A value of any other kind is replaced by an empty dictionary, and what it held is lost.
    if (!isDict()) value_ = DictEntries{};
    if (Plist* existing = get(key)) {
        *existing = std::move(value);
    } else {
        // A new key goes at the end, so the written order is the order of insertion.
        dictEntries()->emplace_back(key, std::move(value));
    }
}

bool Plist::remove(const std::string& key) {
    auto* entries = dictEntries();
    if (!entries) return false;
    // Every entry with the key is removed, repeats included; returns false when there was none.
    return std::erase_if(*entries, [&](const auto& e) { return e.first == key; }) > 0;
}

void Plist::append(Plist value) {
    // A non-array value is likewise replaced by an empty array before appending.
    if (!isArray()) value_ = ArrayItems{};
    arrayItems()->push_back(std::move(value));
}

std::size_t Plist::size() const {
    if (const auto* entries = dictEntries()) return entries->size();
    if (const auto* items = arrayItems()) return items->size();
    // Scalars and None have size 0.
    return 0;
}

std::optional<Plist> Plist::fromBytes(std::string_view bytes, HVError* error) {
    // The size is checked before anything is parsed.
    if (bytes.size() > kMaxReadBytes) {
        if (error) *error = HVError{"HVPlistErrorDomain", EFBIG, "property list too large"};
        return std::nullopt;
    }
    // Anything that does not start with the binary magic is read as XML.
    if (!bytes.starts_with("bplist")) return PlistXMLReader::read(bytes, error);
    // Any non-empty reason refuses the bytes, with EINVAL and that reason as the message.
    if (const std::string why = binaryRefusal(bytes); !why.empty()) {
        if (error) *error = HVError{"HVPlistErrorDomain", EINVAL, why};
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        if (error) *error = HVError{"HVPlistErrorDomain", EINVAL, "not a property list"};
        return std::nullopt;
    }
    // Frees the libplist tree after fromNode has copied it, on every path out of this function.
    PlistPtr guard(root);
    auto result = fromNode(root, 0);
    if (!result && error) *error = HVError{"HVPlistErrorDomain", EINVAL, "property list nested too deeply"};
    return result;
}

std::optional<Plist> Plist::readFile(const std::string& path, HVError* error) {
    // The file read is capped at kMaxReadBytes as well.
    auto bytes = readWholeFile(path, kMaxReadBytes, error);
    if (!bytes) return std::nullopt;
    return fromBytes(*bytes, error);
}

namespace {
// Writes the Apple XML form as the platform's writer lays it out (tabs, a
// dictionary's keys in their order, base64 lines narrowing with depth), in
// pieces of about kPiece bytes when a sink is given, so that a large list is
// never held twice in memory.
class XMLWriter {
public:
    // A piece is sent once the buffer reaches this size. The check runs after each dictionary
    // entry or array item, so a piece can run over by whatever was written since the last check.
    static constexpr std::size_t kPiece = std::size_t{64} * 1024;

    XMLWriter(std::string& out, const FileWriteSink* sink) : out_(out), sink_(sink) {}

    void element(const Plist& v, int depth) { value(v, depth); }
    bool write(const Plist& root) {
        out_ +=
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        value(root, 0);
        out_ += "</plist>\n";
        return flush();
    }

private:
    bool flush() {
        // Without a sink nothing is sent and out_ keeps the whole text. After a failure nothing
        // more is sent.
        if (!sink_ || failed_) return !failed_;
        // A sink that returns false stops the writer: value returns at once from then on, and
        // write reports false.
        if (!out_.empty() && !(*sink_)(out_)) failed_ = true;
        out_.clear();
        return !failed_;
    }
    void maybeFlush() {
        if (sink_ && out_.size() >= kPiece) flush();
    }
    void indent(int depth) { out_.append(static_cast<std::size_t>(depth), '\t'); }
    void escaped(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // Only &, < and > are replaced by entities.
            if (c != '&' && c != '<' && c != '>') continue;
            out_.append(text.data() + start, i - start);
            out_ += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            start = i + 1;
        }
        out_.append(text.data() + start, text.size() - start);
    }
    // Writes text as given, without escaping, so it is used only for numbers, dates and the empty
    // string.
    void element(int depth, const char* tag, std::string_view text) {
        indent(depth);
        out_ += '<';
        out_ += tag;
        out_ += '>';
        out_.append(text);
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
    }
    void value(const Plist& v, int depth) {
        if (failed_) return;
        switch (v.type()) {
            case Plist::Type::None:
                // A None value is written as an empty string, so it reads back as a string.
                element(depth, "string", "");
                break;
            case Plist::Type::Dict: {
                const auto& entries = *v.dictEntries();
                indent(depth);
                if (entries.empty()) {
                    out_ += "<dict/>\n";
                    break;
                }
                out_ += "<dict>\n";
                const auto entry = [&](const std::string& key, const Plist& child) {
                    indent(depth + 1);
                    out_ += "<key>";
                    escaped(key);
                    out_ += "</key>\n";
                    value(child, depth + 1);
                    maybeFlush();
                };
                if (!hasRepeatedKey(entries)) {
                    for (const auto& [key, child] : entries) entry(key, child);
                } else {
                    // A key given twice is written once, in the place of its first
                    // and with the value of its last, as a reader would take it.
                    for (std::size_t i = 0; i < entries.size(); ++i) {
                        const std::string& key = entries[i].first;
                        bool seenBefore = false;
                        // For entries a=1, b=2, a=3 the output is a=3 then b=2. This scan is
                        // quadratic and runs only when hasRepeatedKey has found a repeat.
                        for (std::size_t k = 0; k < i && !seenBefore; ++k) seenBefore = entries[k].first == key;
                        if (seenBefore) continue;
                        std::size_t last = i;
                        for (std::size_t k = i + 1; k < entries.size(); ++k) {
                            if (entries[k].first == key) last = k;
                        }
                        entry(key, entries[last].second);
                    }
                }
                indent(depth);
                out_ += "</dict>\n";
                break;
            }
            case Plist::Type::Array: {
                const auto& items = *v.arrayItems();
                indent(depth);
                if (items.empty()) {
                    out_ += "<array/>\n";
                    break;
                }
                out_ += "<array>\n";
                for (const auto& child : items) {
                    value(child, depth + 1);
                    maybeFlush();
                }
                indent(depth);
                out_ += "</array>\n";
                break;
            }
            case Plist::Type::String:
                indent(depth);
                out_ += "<string>";
                escaped(*v.stringPtr());
                out_ += "</string>\n";
                break;
            case Plist::Type::Integer:
                element(depth, "integer", std::to_string(v.integerValue()));
                break;
            case Plist::Type::Real:
                element(depth, "real", realText(v.realValue()));
                break;
            case Plist::Type::Boolean:
                indent(depth);
                out_ += v.boolValue() ? "<true/>\n" : "<false/>\n";
                break;
            case Plist::Type::Date:
                element(depth, "date", Plist::dateText(*v.dateValue()));
                break;
            case Plist::Type::Data:
                data(v.dataPtr()->bytes, depth);
                break;
        }
    }
    static bool hasRepeatedKey(const Plist::DictEntries& entries) {
        // Small dictionaries are compared pairwise. Larger ones use a hash set of views into the
        // entries' keys, which outlive this call.
        if (entries.size() <= 16) {
            for (std::size_t i = 1; i < entries.size(); ++i) {
                for (std::size_t k = 0; k < i; ++k) {
                    if (entries[k].first == entries[i].first) return true;
                }
            }
            return false;
        }
        std::unordered_set<std::string_view> keys;
        keys.reserve(entries.size());
        for (const auto& [key, child] : entries) {
            if (!keys.insert(key).second) return true;
        }
        return false;
    }
    static std::string realText(double d) {
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
        // Zero of either sign is written as 0.0.
        if (d == 0) return "0.0";
        char buffer[32];
        // Seventeen significant digits are enough to read back the same double, so 0.1 is written
        // as 0.10000000000000001. The general format picks fixed or exponent notation.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17);
        return std::string(buffer, result.ptr);
    }
    void data(const std::vector<std::uint8_t>& bytes, int depth) {
        static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        indent(depth);
        out_ += "<data>\n";
        std::string text;
        text.reserve((bytes.size() + 2) / 3 * 4);
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            // Three bytes make 24 bits, read as four 6-bit indexes. Missing bytes count as zero,
            // and their characters become '='.
            const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                    (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
            text += kBase64[(n >> 18) & 63];
            text += kBase64[(n >> 12) & 63];
            text += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
            text += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
        }
        // Lines narrow by eight columns a level, and their indent grows by a tab,
        // down to eight levels.
        const std::size_t width = static_cast<std::size_t>(76 - 8 * std::min(depth, 8));
        for (std::size_t start = 0; start < text.size(); start += width) {
            indent(std::min(depth, 8));
            out_.append(text, start, width);
            out_ += '\n';
        }
        indent(depth);
        out_ += "</data>\n";
    }

    // Refers to the caller's string: toXML returns it, while writeFile passes a local piece that
    // flush empties after each send.
    std::string& out_;
    const FileWriteSink* sink_;
    bool failed_ = false;
};
}  // namespace

std::string Plist::toXML() const {
    std::string out;
    // With no sink, write's flush leaves the whole document in out.
    XMLWriter(out, nullptr).write(*this);
    return out;
}

// Writes one value at depth, with no XML header, no plist element and no flush.
void Plist::appendXML(std::string& out, int depth) const { XMLWriter(out, nullptr).element(*this, depth); }

namespace {
// Whether every key and string can be written as XML that any reader takes.
bool allTextWritable(const Plist& value) {
    // Only keys and strings are checked, using HVText::isXMLText; data is written as base64.
    if (const auto* s = value.stringPtr()) return HVText::isXMLText(*s);
    if (const auto* entries = value.dictEntries()) {
        for (const auto& [key, child] : *entries) {
            if (!HVText::isXMLText(key) || !allTextWritable(child)) return false;
        }
    }
    if (const auto* items = value.arrayItems()) {
        for (const auto& child : *items) {
            if (!allTextWritable(child)) return false;
        }
    }
    return true;
}
}  // namespace

bool Plist::hasOnlyWritableText() const { return allTextWritable(*this); }

HVError Plist::unwritableTextError() {
    return HVError{"HVPlistErrorDomain", EILSEQ,
                   "property list holds text that is not valid UTF-8 or has control characters"};
}

bool Plist::writeFile(const std::string& path, HVError* error, int mode) const {
    // A file that no strict reader takes would be lost on every peer; refuse to write it.
    if (!allTextWritable(*this)) {
        if (error) *error = unwritableTextError();
        return false;
    }
    // The lambda feeds pieces to the given sink, and returns false when the sink refused one.
    return writeFileAtomicallyInPieces(
        path,
        [this](const FileWriteSink& sink) {
            std::string piece;
            return XMLWriter(piece, &sink).write(*this);
        },
        error, mode);
}

}  // namespace hv
