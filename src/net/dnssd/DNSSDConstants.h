#pragma once
// The sharing service as it appears on the local network.
#include <cstdint>

namespace hv {

inline constexpr const char* kBonjourDomain = "local.";
inline constexpr const char* kBonjourServiceType = "_halvena._tcp";
/// TCP port of the sharing server and of its announcement.
inline constexpr std::uint16_t kSharingPort = 9129;

/// Domain of the errors that announcing, browsing and resolving report.
inline constexpr const char* kDNSSDErrorDomain = "DNSSDErrorDomain";

}  // namespace hv
