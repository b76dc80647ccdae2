/*
 * Reads "WWW-Authenticate" values into challenges and builds the matching "Authorization" value.
 * splitChallenges breaks each value into a scheme plus parameters keyed by lower-case name.
 * parseChallenge returns the first Digest challenge it can answer, or else the first Basic one.
 * authorization hashes the Digest answer with HTTPDigest::md5Hex. It draws a client nonce from one
 * shared generator and a per-nonce count from one process-wide map, each with its own mutex. Basic
 * answers only Base64-encode the user name and password.
 */
#include "net/client/HTTPAuthenticator.h"

#include "core/HVText.h"
#include "net/http/HTTPDigest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <random>

namespace hv {
namespace {

// Splits one header value into challenges: a scheme token followed by
// name=value parameters (values quoted or plain, separated by commas).
struct RawChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;  // lower-case names
};

// A word followed by '=' becomes a parameter of the latest challenge, and a bare word opens a new
// challenge; e.g. `Digest realm="a", nonce=x, Basic realm="b"` gives Digest{realm=a, nonce=x} and
// Basic{realm=b}.
std::vector<RawChallenge> splitChallenges(std::string_view text) {
    std::vector<RawChallenge> out;
    std::size_t i = 0;
    // Commas count as spaces, so the separators between parameters and between challenges look the
    // same; only '=' tells a parameter from a scheme.
    const auto skipSpaces = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    };
    const auto token = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',' && text[i] != '=') ++i;
        return std::string(text.substr(start, i - start));
    };
    while (true) {
        skipSpaces();
        if (i >= text.size()) break;
        std::string word = token();
        if (i < text.size() && text[i] == '=' && !out.empty()) {
            ++i;
            std::string value;
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    // A backslash keeps the next character literally; an unclosed quote takes the
                    // rest of the text as the value.
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    value.push_back(text[i++]);
                }
                // Steps past the closing quote when there is one.
                if (i < text.size()) ++i;
            } else {
                const std::size_t start = i;
                while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') ++i;
                value = std::string(text.substr(start, i - start));
            }
            // A repeated parameter name keeps the last value.
            out.back().params[HVText::asciiLowercased(word)] = value;
        } else if (!word.empty() && (i >= text.size() || text[i] != '=')) {
            out.push_back({word, {}});
        } else {
            // A parameter before any scheme, or "=" alone: skip it.
            if (i < text.size()) ++i;
        }
    }
    return out;
}

std::string cnonce() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    // 64 random bits written as 16 hex digits. The generator is seeded once and shared, so each
    // call takes the lock.
    return fmt::format("{:016x}", random());
}

// Digest answers count the uses of a nonce; the server refuses a count it saw before.
std::uint64_t nextNonceCount(const std::string& nonce) {
    static std::mutex mutex;
    // Never destroyed: a request may answer a challenge while the process exits.
    static auto* counts = new std::map<std::string, std::uint64_t>();
    std::lock_guard lock(mutex);
    // Keeps the map bounded: past 1000 nonces, all counts are dropped, and a nonce seen again
    // restarts at 1.
    if (counts->size() > 1000) counts->clear();
    // The first use of a nonce returns 1.
    return ++(*counts)[nonce];
}

// Escapes quotes and backslashes, so a"b becomes "a\"b".
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// The realm is read for every scheme. A usable Digest challenge returns at once; only the first
// Basic one is kept, while the search goes on for a Digest.
std::optional<HTTPAuthChallenge> HTTPAuthenticator::parseChallenge(const std::vector<std::string>& headerValues) {
    std::optional<HTTPAuthChallenge> basic;
    for (const auto& value : headerValues) {
        for (const auto& raw : splitChallenges(value)) {
            HTTPAuthChallenge c;
            const auto param = [&](const char* name) {
                const auto it = raw.params.find(name);
                return it == raw.params.end() ? std::string() : it->second;
            };
            c.realm = param("realm");
            if (HVText::equalsIgnoringASCIICase(raw.scheme, "Digest")) {
                c.scheme = "Digest";
                c.nonce = param("nonce");
                c.opaque = param("opaque");
                c.algorithm = param("algorithm");
                // An absent algorithm counts as MD5.
                if (c.algorithm.empty()) c.algorithm = "MD5";
                c.stale = HVText::equalsIgnoringASCIICase(param("stale"), "true");
                const std::string qop = param("qop");
                // Splits qop on commas and trims each option; e.g. "auth-int, auth" sets qopAuth.
                // An empty qop runs the loop once with an empty option.
                for (std::size_t start = 0; start <= qop.size();) {
                    std::size_t end = qop.find(',', start);
                    if (end == std::string::npos) end = qop.size();
                    std::string option = qop.substr(start, end - start);
                    option.erase(0, option.find_first_not_of(" \t"));
                    option.erase(option.find_last_not_of(" \t") + 1);
                    if (option == "auth") c.qopAuth = true;
                    start = end + 1;
                }
                // Only MD5 and MD5-sess are recognized, in any case; a challenge naming any other
                // algorithm is passed over.
                const bool knownAlgorithm = HVText::equalsIgnoringASCIICase(c.algorithm, "MD5") ||
                                            HVText::equalsIgnoringASCIICase(c.algorithm, "MD5-sess");
                // Without a nonce, or with qop offered but not "auth", we cannot answer.
                if (c.nonce.empty() || !knownAlgorithm || (!qop.empty() && !c.qopAuth)) continue;
                return c;
            }
            if (HVText::equalsIgnoringASCIICase(raw.scheme, "Basic") && !basic) {
                c.scheme = "Basic";
                basic = c;
            }
        }
    }
    return basic;
}

std::string HTTPAuthenticator::authorization(const HTTPAuthChallenge& challenge, std::string_view username,
                                             std::string_view password, std::string_view method, std::string_view uri) {
    if (!challenge.isDigest()) return basicAuthorization(username, password);
    // HA1 = MD5(user:realm:password). For MD5-sess it is hashed again with the server nonce and
    // the client nonce.
    std::string ha1 = HTTPDigest::md5Hex(fmt::format("{}:{}:{}", username, challenge.realm, password));
    // Drawn on every Digest answer, but it appears in the header only with qop.
    const std::string clientNonce = cnonce();
    if (HVText::equalsIgnoringASCIICase(challenge.algorithm, "MD5-sess")) {
        ha1 = HTTPDigest::md5Hex(fmt::format("{}:{}:{}", ha1, challenge.nonce, clientNonce));
    }
    const std::string ha2 = HTTPDigest::md5Hex(fmt::format("{}:{}", method, uri));
    std::string header = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", quoted(username),
                                     quoted(challenge.realm), quoted(challenge.nonce), quoted(uri));
    std::string response;
    if (challenge.qopAuth) {
        // The count is sent as eight hex digits; e.g. the third use of a nonce gives "00000003".
        const std::string nc = fmt::format("{:08x}", nextNonceCount(challenge.nonce));
        response = HTTPDigest::md5Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, challenge.nonce, nc, clientNonce, ha2));
        header += fmt::format(", qop=auth, nc={}, cnonce={}", nc, quoted(clientNonce));
    } else {
        response = HTTPDigest::md5Hex(fmt::format("{}:{}:{}", ha1, challenge.nonce, ha2));
    }
    // The algorithm is echoed unquoted, spelled as the server sent it.
    header += fmt::format(", response={}, algorithm={}", quoted(response), challenge.algorithm);
    if (!challenge.opaque.empty()) header += ", opaque=" + quoted(challenge.opaque);
    return header;
}

std::string HTTPAuthenticator::basicAuthorization(std::string_view username, std::string_view password) {
    return "Basic " + base64(fmt::format("{}:{}", username, password));
}

// Each three bytes give 24 bits, which become four 6-bit alphabet indexes; a tail of 1 or 2 bytes
// is padded with '='; e.g. "Ma" gives "TWE=".
std::string HTTPAuthenticator::base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Reserves exactly four characters for each group of three bytes, a partial group included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // i + 2 < size stops before a tail of 1 or 2 bytes, which the branches below handle.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace hv
