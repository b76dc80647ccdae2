/*
 * Splits an Authorization header value into its scheme and its data. Blanks are skipped before the
 * scheme word, which is matched without regard to ASCII case and must be followed by a space. For
 * Basic, the still-encoded credentials are kept with surrounding blanks trimmed. For Digest, the
 * comma-separated name=value list is walked and the eight recognised parameters are stored.
 * decodeBase64 is static and separate, so a caller decodes the Basic text only when it needs it.
 */
#include "net/server/HTTPAuthenticationRequest.h"

#include "core/HVText.h"

#include <algorithm>
#include <cctype>

namespace hv {

namespace {

// False for text shorter than the prefix, so substr never runs past the end; "basic" against
// "Basic " is false because the space is part of the prefix.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && HVText::equalsIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HTTPAuthenticationRequest::HTTPAuthenticationRequest(std::string_view authorization) {
    while (!authorization.empty() && isBlank(authorization.front())) authorization.remove_prefix(1);
    // A bare "Basic" with nothing after it is therefore neither scheme.
    if (startsWithIgnoringCase(authorization, "Basic ")) {
        isBasic_ = true;
        // 6 here and 7 below are the lengths of "Basic " and "Digest ", trailing space included.
        std::string_view rest = authorization.substr(6);
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
        base64Credentials_ = std::string(rest);
    } else if (startsWithIgnoringCase(authorization, "Digest ")) {
        isDigest_ = true;
        parseDigestParameters(authorization.substr(7));
    }
}

// name=value pairs separated by commas; a value is a token or a quoted string
// (backslash escapes a character). Names are compared without regard to case;
// the first occurrence of a name counts.
void HTTPAuthenticationRequest::parseDigestParameters(std::string_view text) {
    // One flag per entry of kNames, so a repeated parameter keeps its first value and later copies
    // are dropped.
    bool seen[8] = {};
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && (isBlank(text[i]) || text[i] == ',')) ++i;
        const std::size_t nameStart = i;
        while (i < n && text[i] != '=' && text[i] != ',' && !isBlank(text[i])) ++i;
        const std::string name = HVText::asciiLowercased(text.substr(nameStart, i - nameStart));
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n || text[i] != '=') {
            // A bare word: skip to the next comma.
            while (i < n && text[i] != ',') ++i;
            continue;
        }
        ++i;
        while (i < n && isBlank(text[i])) ++i;
        std::string value;
        // In a quoted value a backslash takes the next character literally, so \" puts a quote
        // into the value without ending it.
        if (i < n && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = text[i++];
                if (c == '\\' && i < n) {
                    value.push_back(text[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            // Parameters already stored before the unterminated value stay set.
            if (!closed) return;  // unterminated: ignore it and the rest
        } else {
            const std::size_t valueStart = i;
            while (i < n && text[i] != ',' && !isBlank(text[i])) ++i;
            value = std::string(text.substr(valueStart, i - valueStart));
        }
        // kNames and targets are parallel: entry k of one names the field at entry k of the other;
        // a name matching none is skipped with its value.
        static const char* const kNames[] = {"username", "realm", "nonce", "uri", "qop", "nc", "cnonce", "response"};
        std::string* const targets[] = {&username_, &realm_, &nonce_, &uri_, &qop_, &nc_, &cnonce_, &response_};
        for (int k = 0; k < 8; ++k) {
            if (name == kNames[k] && !seen[k]) {
                seen[k] = true;
                *targets[k] = std::move(value);
                // hasUsername_ tells an empty username="" apart from a missing one, since both
                // leave username_ empty.
                if (k == 0) hasUsername_ = true;
                break;
            }
        }
    }
}

// Six bits are added per symbol and a byte is emitted whenever eight are held; "TWE" gives 18
// bits, emitting 'M' then 'a' with 2 bits left over and dropped. Bits shifted past the top of
// buffer do not matter, as each byte uses only its low bits.
bool HTTPAuthenticationRequest::decodeBase64(std::string_view text, std::string& out) {
    out.clear();
    unsigned buffer = 0;
    int bits = 0;
    int padding = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else if (c == '=') {
            // Padding is counted, not checked for position; what follows it is handled below.
            ++padding;
            continue;
        } else if (isBlank(c) || c == '\r' || c == '\n') {
            continue;
        } else {
            return false;
        }
        if (padding) return false;  // data after padding
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Zero, one or two '=' are accepted, so text with no padding at all decodes too.
    return padding <= 2;
}

}  // namespace hv
