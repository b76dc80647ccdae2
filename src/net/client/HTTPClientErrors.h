#pragma once
// The client's failures as its callers see them: one domain, and the same words
// wherever a body is inflated or found too large.
#include "core/HVError.h"
#include "net/client/HTTPRequest.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace hv {

inline HVError requestError(int code, std::string description, std::string underlying = {}) {
    return HVError{kHTTPRequestErrorDomain, code, std::move(description), std::move(underlying)};
}

inline HVError inflateError(int code) {
    return requestError(kCompressionError, fmt::format("Decompression of data failed with code {}", code));
}

inline HVError tooLargeError(std::uint64_t limit) {
    return requestError(kConnectionFailureErrorType, "A connection failure occurred",
                        fmt::format("the response is larger than the {} bytes expected", limit));
}

}  // namespace hv
