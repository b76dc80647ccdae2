#pragma once
// The value of one attribute of a stored object: none, string, 64-bit integer,
// double, boolean or date.
#include "core/Plist.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace hv {

class StoreValue {
public:
    enum class Type { None, String, Integer, Double, Boolean, Date };
    using Date = std::chrono::system_clock::time_point;

    StoreValue() = default;
    StoreValue(std::string s) : value_(std::move(s)) {}
    StoreValue(const char* s) : value_(std::string(s)) {}
    StoreValue(std::string_view s) : value_(std::string(s)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) StoreValue(T i) : value_(static_cast<std::int64_t>(i)) {}
    StoreValue(double d) : value_(d) {}
    StoreValue(float d) : value_(static_cast<double>(d)) {}
    StoreValue(bool b) : value_(b) {}
    StoreValue(Date d) : value_(d) {}
    /// An empty optional gives none.
    template <typename T>
    StoreValue(const std::optional<T>& v) {
        if (v) *this = StoreValue(*v);
    }

    Type type() const { return static_cast<Type>(value_.index()); }
    bool isNone() const { return type() == Type::None; }
    /// Integers, doubles and booleans.
    bool isNumber() const { return type() == Type::Integer || type() == Type::Double || type() == Type::Boolean; }

    const std::string* stringPtr() const { return std::get_if<std::string>(&value_); }
    std::optional<std::string> stringValue() const;
    /// Numbers convert among themselves (2.9 -> 2, true -> 1); other types give none.
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> doubleValue() const;
    std::optional<bool> boolValue() const;
    std::optional<Date> dateValue() const;

    /// Exact equality: same type and same value.
    bool operator==(const StoreValue& other) const { return value_ == other.value_; }

    /// Equality as a predicate sees it: numbers compare by numeric value across
    /// integer, double and boolean; none equals only none; dates by time.
    static bool predicateEqual(const StoreValue& a, const StoreValue& b);
    /// Order for sorting: none first, then numbers by value, dates, strings by
    /// code point; values of unrelated types order by type.
    static int compare(const StoreValue& a, const StoreValue& b);

    /// Seconds since 2001-01-01 00:00:00 UTC, the store's date encoding.
    static double secondsSinceReferenceDate(Date date);
    static std::optional<Date> dateFromReferenceSeconds(double seconds);

    /// Readable text for logs: strings in double quotes, numbers, "nil".
    std::string description() const;

    /// Conversion from and to property-list values (dictionaries, arrays and data give none).
    static StoreValue fromPlist(const Plist& value);
    Plist toPlist() const;

private:
    std::variant<std::monostate, std::string, std::int64_t, double, bool, Date> value_;
};

}  // namespace hv
