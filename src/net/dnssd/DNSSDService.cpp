/*
 * Picks, from a resolved service's announced addresses, the first IPv4 one as text.
 */
#include "net/dnssd/DNSSDService.h"

namespace hv {

std::optional<std::string> DNSSDResolvedService::ipv4Address() const {
    for (const auto& address : addresses) {
        if (address.family == DNSSDAddress::Family::IPv4) return address.text;
    }
    return std::nullopt;
}

}  // namespace hv
