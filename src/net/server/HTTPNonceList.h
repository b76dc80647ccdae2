#pragma once
// The process-wide list of recently issued Digest nonces. A nonce stays usable
// for 300 seconds on the shared Clock after it was issued.
#include "Clock.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hv {

class HTTPNonceList {
public:
    static constexpr Clock::Duration kLifetime = std::chrono::seconds(300);
    /// Oldest nonces are dropped beyond this many, so a flood of challenges cannot exhaust memory.
    static constexpr std::size_t kMaxNonces = 65536;

    static HTTPNonceList& shared();

    /// Issues a new nonce and remembers it.
    std::string newNonce();
    /// True when the nonce was issued here less than 300 seconds ago.
    bool contains(const std::string& nonce);
    /// Forgets every nonce (tests).
    void clear();

private:
    void pruneLocked(Clock::TimePoint now);

    std::mutex mutex_;
    std::deque<std::pair<std::string, Clock::TimePoint>> order_;
    std::unordered_map<std::string, Clock::TimePoint> issued_;
};

}  // namespace hv
