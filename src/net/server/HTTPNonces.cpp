/*
 * A nonce is the issue time and random bytes in hex, followed by a truncated HMAC-SHA-256 of both
 * under a per-process key. isFresh recomputes that digest and takes the age from the embedded
 * time. acceptCount keeps the highest nc seen for each nonce in a table pruned of expired entries.
 * One mutex guards the key and the table, so clear can change the key while other threads check
 * nonces.
 */
#include "net/server/HTTPNonces.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <random>

namespace hv {

namespace {
constexpr std::size_t kTimeDigits = 16;    // nanoseconds on the shared clock, 64 bits
constexpr std::size_t kRandomDigits = 16;  // 8 random bytes: nonces issued at the same time differ
constexpr std::size_t kDigestDigits = 32;  // 16 bytes of HMAC-SHA-256
// That is 64 characters; a nonce issued at tick 255 begins 00000000000000ff, followed by 16 random
// and 32 digest hex digits.
constexpr std::size_t kNonceLength = kTimeDigits + kRandomDigits + kDigestDigits;

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // When OpenSSL cannot supply the bytes, std::random_device fills them instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        std::random_device device;
        for (auto& c : out) c = static_cast<char>(device());
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::optional<Clock::TimePoint> issueTime(std::string_view nonce) {
    if (nonce.size() != kNonceLength) return std::nullopt;
    std::uint64_t ticks = 0;
    const auto text = nonce.substr(0, kTimeDigits);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The hex digits are read back as ticks of Clock::Duration, the reverse of the formatting in
    // newNonce.
    return Clock::TimePoint(Clock::Duration(static_cast<Clock::Duration::rep>(ticks)));
}
}  // namespace

HTTPNonces& HTTPNonces::shared() {
    static auto* nonces = new HTTPNonces();
    return *nonces;
}

HTTPNonces::HTTPNonces() : key_(randomBytes(32)) {}

std::string HTTPNonces::keyedDigest(std::string_view text) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::lock_guard lock(mutex_);
    // Only the first 16 of the 32 HMAC bytes are kept; if HMAC fails, the result is empty.
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length) ||
        std::size_t{length} * 2 < kDigestDigits) {
        return {};
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest), kDigestDigits / 2));
}

std::string HTTPNonces::newNonce() {
    const auto ticks = static_cast<std::uint64_t>(Clock::shared().now().time_since_epoch().count());
    std::string nonce = fmt::format("{:016x}", ticks) + hex(randomBytes(kRandomDigits / 2));
    return nonce + keyedDigest(nonce);
}

bool HTTPNonces::isFresh(std::string_view nonce) const {
    const auto issued = issueTime(nonce);
    if (!issued) return false;
    const std::string expected = keyedDigest(nonce.substr(0, kTimeDigits + kRandomDigits));
    const std::string_view given = nonce.substr(kTimeDigits + kRandomDigits);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (expected.size() != given.size() || CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) {
        return false;
    }
    const auto now = Clock::shared().now();
    // A time later than now is refused, as is one 300 seconds old or more.
    return *issued <= now && now - *issued < kLifetime;
}

void HTTPNonces::pruneLocked(Clock::TimePoint now) {
    std::erase_if(counts_, [now](const auto& entry) { return now - entry.second.issued >= kLifetime; });
}

bool HTTPNonces::acceptCount(std::string_view nonce, std::uint64_t nc) {
    const auto issued = issueTime(nonce);
    // Only the form of the nonce is checked here, not its digest or its age; the stored issue time
    // is what lets pruning drop the entry later.
    if (!issued) return false;
    std::lock_guard lock(mutex_);
    auto it = counts_.find(std::string(nonce));
    if (it == counts_.end()) {
        // Expired counts go now and then, as the table doubles, so the work stays small per request.
        if (counts_.size() >= std::min(nextPrune_, kMaxCounted)) {
            pruneLocked(Clock::shared().now());
            nextPrune_ = std::max<std::size_t>(kFirstPrune, 2 * counts_.size());
        }
        if (counts_.size() >= kMaxCounted) return false;
        it = counts_.emplace(std::string(nonce), Count{0, *issued}).first;
    }
    // nc must strictly increase, so a repeated or lower count is refused; a new entry starts at 0,
    // so nc 0 is always refused.
    if (nc <= it->second.nc) return false;
    it->second.nc = nc;
    return true;
}

void HTTPNonces::clear() {
    std::string key = randomBytes(32);
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    counts_.clear();
    nextPrune_ = kFirstPrune;
}

}  // namespace hv
