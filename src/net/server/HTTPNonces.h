#pragma once
// Digest nonces. A nonce carries the time it was issued and a digest of that time
// keyed with a secret of this process, so checking one needs no list of issued
// nonces: however many challenges anyone asks for, no nonce in use is pushed out.
// A nonce is good for 300 seconds on the shared Clock. The nonce counts accepted
// so far are kept per nonce (not per connection), so a request seen once is
// refused when it comes again on any connection.
#include "core/Clock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hv {

class HTTPNonces {
public:
    static constexpr Clock::Duration kLifetime = std::chrono::seconds(300);
    /// Nonces with a count at once. Only authenticated requests add one; when all are
    /// taken (and none has expired) new ones are refused rather than old ones forgotten.
    static constexpr std::size_t kMaxCounted = 65536;

    static HTTPNonces& shared();

    /// A new nonce: hexadecimal time of issue, random bytes and the keyed digest of both.
    std::string newNonce();
    /// True when the nonce was issued here less than 300 seconds ago.
    bool isFresh(std::string_view nonce) const;
    /// Takes nc as the latest count of a fresh nonce when it is higher than every count
    /// taken for it before; false for a replay (or when no more nonces can be counted).
    bool acceptCount(std::string_view nonce, std::uint64_t nc);
    /// A new key and no counts: every nonce issued so far is no longer fresh (tests).
    void clear();

private:
    HTTPNonces();
    std::string keyedDigest(std::string_view text) const;
    void pruneLocked(Clock::TimePoint now);

    mutable std::mutex mutex_;
    std::string key_;
    struct Count {
        std::uint64_t nc = 0;
        Clock::TimePoint issued;
    };
    std::unordered_map<std::string, Count> counts_;
    static constexpr std::size_t kFirstPrune = 1024;
    std::size_t nextPrune_ = kFirstPrune;
};

}  // namespace hv
