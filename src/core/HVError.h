#pragma once
#include <string>

namespace hv {

/// An error value: domain, code and a readable description.
struct HVError {
    std::string domain;
    int code = 0;
    std::string description;
    /// The lower-level error that caused this one, when there was one (its text).
    std::string underlyingError;

    std::string localizedDescription() const { return description; }
};

/// Builds an error in the POSIX domain from errno-style codes.
HVError posixError(int errnum, const std::string& context = {});

}  // namespace hv
