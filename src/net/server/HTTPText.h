#pragma once
// Small text rules shared by the request reader and the connection.
#include "core/HVText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::httptext {

/// Header names and tokens compare without regard to ASCII case (whatever the locale).
inline bool iequals(std::string_view a, std::string_view b) { return HVText::equalsIgnoringASCIICase(a, b); }

/// Drops blanks and tabs at both ends.
inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// Decimal digits only: no sign, no blanks, no overflow.
inline std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace hv::httptext
