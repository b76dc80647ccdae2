/*
 * Holds one attribute value in a variant whose alternative index equals the Type enum. Around it
 * are numeric conversions, predicate equality, a sort order, the store's date encoding and
 * conversion to and from Plist.
 */
#include "store/StoreValue.h"

#include <fmt/format.h>

#include <cmath>

namespace hv {

namespace {
// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr double kReferenceDateOffset = 978307200.0;

// Integers, doubles and booleans share a rank so that they compare by value. Every other type has
// a rank of its own, which gives the order none < numbers < dates < strings.
int typeRank(StoreValue::Type type) {
    switch (type) {
        case StoreValue::Type::None:
            return 0;
        case StoreValue::Type::Integer:
        case StoreValue::Type::Double:
        case StoreValue::Type::Boolean:
            return 1;
        case StoreValue::Type::Date:
            return 2;
        case StoreValue::Type::String:
            return 3;
    }
    return 4;
}
}  // namespace

std::optional<std::string> StoreValue::stringValue() const {
    if (const auto* s = stringPtr()) return *s;
    return std::nullopt;
}

std::optional<std::int64_t> StoreValue::integerValue() const {
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
    if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(&value_)) {
        // The bound 9.2e18 lies just under the int64 maximum, so the truncating cast cannot
        // overflow; NaN and infinities give none as well.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> StoreValue::doubleValue() const {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    if (const auto* b = std::get_if<bool>(&value_)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> StoreValue::boolValue() const {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i != 0;
    if (const auto* d = std::get_if<double>(&value_)) return *d != 0.0;
    return std::nullopt;
}

std::optional<StoreValue::Date> StoreValue::dateValue() const {
    if (const auto* d = std::get_if<Date>(&value_)) return *d;
    return std::nullopt;
}

bool StoreValue::predicateEqual(const StoreValue& a, const StoreValue& b) {
    if (a.isNumber() && b.isNumber()) {
        // Integers compare exactly; a double on either side compares as double.
        if (a.type() != Type::Double && b.type() != Type::Double) return *a.integerValue() == *b.integerValue();
        return *a.doubleValue() == *b.doubleValue();
    }
    // Mixed non-numeric types are never equal here, while none equals none.
    return a == b;
}

int StoreValue::compare(const StoreValue& a, const StoreValue& b) {
    const int ra = typeRank(a.type());
    const int rb = typeRank(b.type());
    // Equal ranks imply the same type, except among numbers, so the dereferences below always find
    // a value.
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (a.type()) {
        case Type::None:
            return 0;
        case Type::Integer:
        case Type::Double:
        case Type::Boolean: {
            if (a.type() != Type::Double && b.type() != Type::Double) {
                const auto x = *a.integerValue(), y = *b.integerValue();
                return x < y ? -1 : (x > y ? 1 : 0);
            }
            const double x = *a.doubleValue(), y = *b.doubleValue();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case Type::Date: {
            const auto x = *a.dateValue(), y = *b.dateValue();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case Type::String: {
            // Byte order of UTF-8 is code point order.
            const int c = a.stringPtr()->compare(*b.stringPtr());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
    return 0;
}

// For example, a time 978307260 seconds after the Unix epoch gives 60.
double StoreValue::secondsSinceReferenceDate(Date date) {
    const auto since = std::chrono::duration<double>(date.time_since_epoch()).count();
    return since - kReferenceDateOffset;
}

std::optional<StoreValue::Date> StoreValue::dateFromReferenceSeconds(double seconds) {
    // A store file may come from anywhere: a number the time point cannot hold (about
    // 292 years either side of 1970, or not a number at all) is no date.
    const double unixSeconds = seconds + kReferenceDateOffset;
    // 9.2e9 seconds keeps the conversion inside a nanosecond int64 count; an input of 0 gives
    // 2001-01-01.
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) >= 9.2e9) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(unixSeconds)));
}

std::string StoreValue::description() const {
    switch (type()) {
        case Type::None:
            return "nil";
        case Type::String:
            return fmt::format("\"{}\"", *stringPtr());
        case Type::Integer:
            return fmt::format("{}", *integerValue());
        case Type::Double:
            return fmt::format("{}", *doubleValue());
        case Type::Boolean:
            return *boolValue() ? "1" : "0";
        case Type::Date:
            // A date one minute after the reference date prints as CAST(60, "NSDate").
            return fmt::format("CAST({}, \"NSDate\")", secondsSinceReferenceDate(*dateValue()));
    }
    return {};
}

StoreValue StoreValue::fromPlist(const Plist& value) {
    switch (value.type()) {
        case Plist::Type::String:
            return StoreValue(*value.stringPtr());
        case Plist::Type::Integer:
            return StoreValue(value.integerValue());
        case Plist::Type::Real:
            return StoreValue(value.realValue());
        case Plist::Type::Boolean:
            return StoreValue(value.boolValue());
        case Plist::Type::Date:
            // Plist dates go through Plist::clockTime to become system_clock time points;
            // dictionaries, arrays and data fall to the default case and give none.
            return StoreValue(Plist::clockTime(*value.dateValue()));
        default:
            return {};
    }
}

Plist StoreValue::toPlist() const {
    switch (type()) {
        case Type::None:
            return {};
        case Type::String:
            return Plist(*stringPtr());
        case Type::Integer:
            return Plist(*integerValue());
        case Type::Double:
            return Plist(*doubleValue());
        case Type::Boolean:
            return Plist(*boolValue());
        case Type::Date:
            return Plist(*dateValue());
    }
    return {};
}

}  // namespace hv
