#pragma once
// ICU regular expressions over whole strings, no options. Compiled patterns
// are cached process-wide; every operation is safe from any thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hv {

/// Thrown for a pattern ICU cannot compile (a programming error: patterns are constants).
class RegexCompileError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Regex {
public:
    /// True when the pattern matches anywhere in subject.
    static bool isMatchedByRegex(const std::string& subject, const std::string& pattern);
    /// Capture group `capture` (0 = whole match) of the first match; none when there is
    /// no match or the group took no part in it.
    static std::optional<std::string> stringByMatching(const std::string& subject, const std::string& pattern,
                                                       int capture = 0);
    /// Whole match and every group of the first match ("" for groups that took no part);
    /// empty when there is no match.
    static std::vector<std::string> captureComponentsMatchedByRegex(const std::string& subject,
                                                                    const std::string& pattern);

    /// How many patterns were compiled since start (lets tests see the cache work).
    static std::uint64_t compileCount();
};

}  // namespace hv
