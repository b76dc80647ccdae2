#pragma once
// What browsing and resolving DNS-SD services yield.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// A service instance seen on the network, not yet resolved.
struct DNSSDService {
    std::string name;
    std::string type;
    std::string domain;

    bool operator==(const DNSSDService&) const = default;
};

struct DNSSDAddress {
    enum class Family { IPv4, IPv6 };
    Family family = Family::IPv4;
    std::string text;        ///< numeric form without scope ("169.254.77.1", "fe80::1")
    int interfaceIndex = 0;  ///< where it was seen; link-local IPv6 needs it as scope

    bool operator==(const DNSSDAddress&) const = default;
};

/// A resolved service: where to connect.
struct DNSSDResolvedService {
    DNSSDService service;
    std::string hostName;
    std::uint16_t port = 0;
    /// Every address the host announced, IPv4 and IPv6 in no particular order.
    std::vector<DNSSDAddress> addresses;

    /// The first IPv4 address, when there is one.
    std::optional<std::string> ipv4Address() const;
};

}  // namespace hv
