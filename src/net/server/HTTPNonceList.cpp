/*
 * Issued nonces are kept twice under one mutex: a deque in issue order and a map from nonce to
 * issue time. Both newNonce and contains first prune from the front of the deque, so expiry only
 * costs work for the entries it drops.
 */
#include "HTTPNonceList.h"

#include "HTTPDigest.h"

namespace hv {

HTTPNonceList& HTTPNonceList::shared() {
    static auto* list = new HTTPNonceList();
    return *list;
}

void HTTPNonceList::pruneLocked(Clock::TimePoint now) {
    while (!order_.empty() && (now - order_.front().second >= kLifetime || order_.size() > kMaxNonces)) {
        const auto it = issued_.find(order_.front().first);
        // If a nonce was issued again, the map holds its newer time; the time comparison keeps
        // that entry when the older deque entry goes.
        if (it != issued_.end() && it->second == order_.front().second) issued_.erase(it);
        order_.pop_front();
    }
}

std::string HTTPNonceList::newNonce() {
    std::string nonce = HTTPDigest::uuidString();
    const auto now = Clock::shared().now();
    std::lock_guard lock(mutex_);
    order_.emplace_back(nonce, now);
    issued_[nonce] = now;
    pruneLocked(now);
    return nonce;
}

bool HTTPNonceList::contains(const std::string& nonce) {
    const auto now = Clock::shared().now();
    std::lock_guard lock(mutex_);
    pruneLocked(now);
    const auto it = issued_.find(nonce);
    return it != issued_.end() && now - it->second < kLifetime;
}

void HTTPNonceList::clear() {
    std::lock_guard lock(mutex_);
    order_.clear();
    issued_.clear();
}

}  // namespace hv
