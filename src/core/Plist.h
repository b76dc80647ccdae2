#pragma once
// A property-list value: dictionary (keys keep their order), array, string,
// integer, real, boolean, date or data. Files are read in the Apple XML or
// binary format and written as XML, atomically.
#include "core/HVError.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hv {

class Plist {
public:
    enum class Type { None, Dict, Array, String, Integer, Real, Boolean, Date, Data };
    using DictEntries = std::vector<std::pair<std::string, Plist>>;
    using ArrayItems = std::vector<Plist>;
    /// Microseconds, as the file formats keep them: every date of years 1 to 9999
    /// fits (nanoseconds would hold only about 292 years either side of 1970).
    using Date = std::chrono::sys_time<std::chrono::microseconds>;
    struct Bytes {
        std::vector<std::uint8_t> bytes;
        bool operator==(const Bytes&) const = default;
    };

    /// Files and buffers larger than this are refused when read.
    static constexpr std::uint64_t kMaxReadBytes = 128ull * 1024 * 1024;
    /// Deeper nesting than this is refused when read.
    static constexpr int kMaxDepth = 256;
    /// More values than this (a package of 100,000 entries holds under a million)
    /// are refused when read.
    static constexpr std::size_t kMaxValues = std::size_t{1} << 21;

    Plist() = default;
    Plist(std::string s) : value_(std::move(s)) {}
    Plist(const char* s) : value_(std::string(s)) {}
    Plist(std::int64_t i) : value_(i) {}
    Plist(int i) : value_(static_cast<std::int64_t>(i)) {}
    Plist(std::uint64_t i) : value_(static_cast<std::int64_t>(i)) {}
    Plist(double d) : value_(d) {}
    Plist(bool b) : value_(b) {}
    Plist(Date d) : value_(d) {}
    /// A clock reading keeps its microseconds, the rest dropped toward the past.
    template <class Duration>
    requires(!std::is_same_v<Duration, Date::duration>) Plist(std::chrono::sys_time<Duration> d)
        : value_(std::chrono::floor<Date::duration>(d)) {}
    Plist(Bytes b) : value_(std::move(b)) {}
    Plist(ArrayItems items) : value_(std::move(items)) {}

    static Plist dict(DictEntries entries = {});
    static Plist array(ArrayItems items = {});

    Type type() const { return static_cast<Type>(value_.index()); }
    bool isNone() const { return type() == Type::None; }
    bool isDict() const { return type() == Type::Dict; }
    bool isArray() const { return type() == Type::Array; }
    bool isString() const { return type() == Type::String; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isBool() const { return type() == Type::Boolean; }
    bool isDate() const { return type() == Type::Date; }
    bool isData() const { return type() == Type::Data; }
    bool isNumber() const { return isInteger() || isReal() || isBool(); }

    /// Typed access; nullptr or the fallback when the type differs.
    const std::string* stringPtr() const { return std::get_if<std::string>(&value_); }
    std::string stringValue(const std::string& fallback = {}) const;
    /// Integers, reals and booleans convert as the platform does (1.9 -> 1, true -> 1).
    std::int64_t integerValue(std::int64_t fallback = 0) const;
    double realValue(double fallback = 0) const;
    /// Booleans, and numbers (non-zero) and the strings "YES"/"true"/"1" as the platform reads them.
    bool boolValue(bool fallback = false) const;
    std::optional<Date> dateValue() const;
    /// The date on the system clock, which spans only about 292 years either side
    /// of 1970: an earlier or later date becomes the clock's first or last instant.
    static std::chrono::system_clock::time_point clockTime(Date date);
    /// "YYYY-MM-DDTHH:MM:SSZ" as files hold it: whole seconds, the fraction dropped
    /// toward 2001; a date outside years 1 to 9999 as the nearest one inside.
    static std::string dateText(Date date);
    const Bytes* dataPtr() const { return std::get_if<Bytes>(&value_); }

    // Dictionary
    const DictEntries* dictEntries() const { return std::get_if<DictEntries>(&value_); }
    DictEntries* dictEntries() { return std::get_if<DictEntries>(&value_); }
    const Plist* get(const std::string& key) const;
    Plist* get(const std::string& key);
    /// Sets or replaces; turns a non-dictionary into an empty dictionary first.
    void set(const std::string& key, Plist value);
    bool remove(const std::string& key);

    // Array
    const ArrayItems* arrayItems() const { return std::get_if<ArrayItems>(&value_); }
    ArrayItems* arrayItems() { return std::get_if<ArrayItems>(&value_); }
    /// Appends; turns a non-array into an empty array first.
    void append(Plist value);
    /// Number of entries of a dictionary or array, else 0.
    std::size_t size() const;

    bool operator==(const Plist& other) const { return value_ == other.value_; }

    /// Parses XML or binary property-list bytes, in time linear in their size;
    /// input beyond the limits above, or not well-formed, is refused whole.
    static std::optional<Plist> fromBytes(std::string_view bytes, HVError* error = nullptr);
    static std::optional<Plist> readFile(const std::string& path, HVError* error = nullptr);
    std::string toXML() const;
    /// The value's elements as toXML() lays them out at depth (one tab a level),
    /// for a file written a piece at a time.
    void appendXML(std::string& out, int depth) const;
    /// Whether every key and string is text any reader takes (writeFile refuses
    /// the rest, with unwritableTextError()).
    bool hasOnlyWritableText() const;
    static HVError unwritableTextError();
    /// Atomic write in the Apple XML format.
    bool writeFile(const std::string& path, HVError* error = nullptr, int mode = -1) const;

private:
    std::variant<std::monostate, DictEntries, ArrayItems, std::string, std::int64_t, double, bool, Date, Bytes> value_;
};

}  // namespace hv
