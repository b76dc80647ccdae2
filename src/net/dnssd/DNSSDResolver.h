#pragma once
// Finds where a service found by browsing lives: its host name, port and every
// address the host announces (IPv4 and IPv6), within a time limit measured on
// the shared Clock. One resolution at a time per resolver; reports arrive on
// the main queue; use from the main thread only.
#include "core/HVError.h"
#include "net/dnssd/DNSSDService.h"

#include <chrono>
#include <functional>
#include <memory>

namespace hv {

class DNSSDResolver {
public:
    using ResolvedHandler = std::function<void(const DNSSDResolvedService&)>;
    using FailedHandler = std::function<void(const HVError&)>;

    DNSSDResolver();
    ~DNSSDResolver();
    DNSSDResolver(const DNSSDResolver&) = delete;
    DNSSDResolver& operator=(const DNSSDResolver&) = delete;

    /// Resolves the service; exactly one of the handlers is called, unless stop()
    /// comes first. At the time limit, what has been learnt so far counts when it
    /// includes an address; otherwise the resolution fails with a time-out.
    /// A resolution still running is stopped first.
    void resolve(const DNSSDService& service, std::chrono::nanoseconds timeLimit, ResolvedHandler resolved,
                 FailedHandler failed);
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv
