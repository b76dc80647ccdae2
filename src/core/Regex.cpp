/*
 * Caches compiled ICU patterns in a fixed table of 13 sets by 4 ways, keyed by pattern text and
 * options, and evicts the least recently used way of a set when it is full. The table is guarded
 * by a lock that sleeps on an atomic flag. The public calls convert the UTF-8 subject to an ICU
 * string, get the compiled pattern, run one search, and copy the groups they need back to UTF-8.
 * Each compile is counted, so a caller can tell a cache hit from a miss.
 */
#include "core/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace hv {
namespace {
// At most 13 × 4 = 52 compiled patterns stay cached at once.
constexpr int kSets = 13;
constexpr int kWays = 4;

// An entry with a null `compiled` is an empty way. `lastUse` holds the `gTick` value of its last
// hit or insert.
struct Entry {
    std::string pattern;
    uint32_t options = 0;
    std::shared_ptr<const icu::RegexPattern> compiled;
    uint64_t lastUse = 0;
};

// Meets the lock/unlock interface that std::lock_guard needs. A blocked caller waits on the flag
// instead of retrying in a hot loop, and unlock wakes one waiter.
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    void unlock() {
        flag_.clear(std::memory_order_release);
        flag_.notify_one();
    }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

SpinLock gLock;
std::array<std::array<Entry, kWays>, kSets> gCache;
// Changed only while gLock is held. `gCompiles` is atomic because it is incremented outside the
// lock.
uint64_t gTick = 0;
std::atomic<uint64_t> gCompiles{0};

std::shared_ptr<const icu::RegexPattern> compiledPattern(const std::string& pattern, uint32_t options) {
    // The options are mixed into the hash, so one pattern with different options can land in
    // different sets. Every call shown here passes options 0, so the set is simply the hash modulo
    // 13.
    const size_t set = (std::hash<std::string>{}(pattern) ^ options) % kSets;
    {
        std::lock_guard lock(gLock);
        for (auto& entry : gCache[set]) {
            // Testing `compiled` first means an empty way never matches, even when its pattern and
            // options happen to be equal.
            if (entry.compiled && entry.options == options && entry.pattern == pattern) {
                entry.lastUse = ++gTick;
                return entry.compiled;
            }
        }
    }
    // Compile outside the lock; a race only costs a second compile.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::shared_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), options, parseError, status));
    // The thrown message carries ICU's error name and the parse offset of the failure.
    if (U_FAILURE(status) || !compiled) {
        throw RegexCompileError("Regex: cannot compile pattern \"" + pattern + "\": " + u_errorName(status) +
                                " at offset " + std::to_string(parseError.offset));
    }
    ++gCompiles;
    std::lock_guard lock(gLock);
    auto& ways = gCache[set];
    // The first empty way is taken at once. With no empty way, the way with the smallest stamp is
    // replaced. For example, stamps 7, 3, 9 and 5 evict the second way.
    Entry* victim = &ways[0];
    for (auto& entry : ways) {
        if (!entry.compiled) {
            victim = &entry;
            break;
        }
        if (entry.lastUse < victim->lastUse) victim = &entry;
    }
    *victim = Entry{pattern, options, compiled, ++gTick};
    return compiled;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A matcher only points at its pattern: the pattern is held here as long as the
// matcher is used, since another thread may evict it from the cache meanwhile.
struct Match {
    std::shared_ptr<const icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexMatcher> matcher;
    explicit operator bool() const { return matcher != nullptr; }
    icu::RegexMatcher* operator->() const { return matcher.get(); }
    icu::RegexMatcher& operator*() const { return *matcher; }
};

// Runs the first search; the matcher is returned only when something matched.
Match firstMatch(const icu::UnicodeString& subject, const std::string& pattern) {
    Match match{compiledPattern(pattern, 0), nullptr};
    UErrorCode status = U_ZERO_ERROR;
    match.matcher.reset(match.pattern->matcher(subject, status));
    if (U_FAILURE(status) || !match.matcher) return {};
    if (!match.matcher->find(status) || U_FAILURE(status)) return {};
    return match;
}

// ICU reports start −1 for a group that took no part in the match, and that case gives nullopt.
std::optional<icu::UnicodeString> group(icu::RegexMatcher& matcher, const icu::UnicodeString& subject, int n) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = matcher.start(n, status);
    const int32_t end = matcher.end(n, status);
    if (U_FAILURE(status) || start < 0) return std::nullopt;
    return icu::UnicodeString(subject, start, end - start);
}
}  // namespace

bool Regex::isMatchedByRegex(const std::string& subject, const std::string& pattern) {
    const auto text = icu::UnicodeString::fromUTF8(subject);
    return static_cast<bool>(firstMatch(text, pattern));
}

std::optional<std::string> Regex::stringByMatching(const std::string& subject, const std::string& pattern,
                                                   int capture) {
    const auto text = icu::UnicodeString::fromUTF8(subject);
    auto matcher = firstMatch(text, pattern);
    // Valid captures run from 0 to groupCount(). A pattern with two groups accepts 0, 1 and 2.
    if (!matcher || capture < 0 || capture > matcher->groupCount()) return std::nullopt;
    auto found = group(*matcher, text, capture);
    if (!found) return std::nullopt;
    return toUTF8(*found);
}

std::vector<std::string> Regex::captureComponentsMatchedByRegex(const std::string& subject,
                                                                const std::string& pattern) {
    const auto text = icu::UnicodeString::fromUTF8(subject);
    auto matcher = firstMatch(text, pattern);
    if (!matcher) return {};
    std::vector<std::string> components;
    for (int i = 0; i <= matcher->groupCount(); ++i) {
        auto found = group(*matcher, text, i);
        // A group that took no part becomes "", so the vector always has groupCount()+1 entries.
        components.push_back(found ? toUTF8(*found) : std::string());
    }
    return components;
}

std::uint64_t Regex::compileCount() { return gCompiles.load(); }

}  // namespace hv
