#pragma once
// Announces one service by DNS-SD (Avahi) and keeps it announced: a name taken on
// the network is replaced by the alternative Avahi proposes, and a daemon that
// goes away and comes back gets the announcement again. Every report arrives on
// the main queue; use from the main thread only.
#include "core/HVError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hv {

class DNSSDPublisher {
public:
    /// The service is on the network under this name (again, after a rename or a
    /// daemon restart).
    using PublishedHandler = std::function<void(const std::string& name)>;
    /// The service is not on the network (no daemon, daemon gone, refused). It is
    /// announced again by itself once that changes, until stop().
    using FailedHandler = std::function<void(const HVError& error)>;

    DNSSDPublisher();
    /// Withdraws the announcement.
    ~DNSSDPublisher();
    DNSSDPublisher(const DNSSDPublisher&) = delete;
    DNSSDPublisher& operator=(const DNSSDPublisher&) = delete;

    void setPublishedHandler(PublishedHandler handler);
    void setFailedHandler(FailedHandler handler);

    /// Announces the service; an empty name means the machine's (Avahi's host name).
    /// Replaces an announcement still running.
    void publish(const std::string& name, const std::string& type, const std::string& domain, std::uint16_t port);
    /// Withdraws the announcement; nothing more is reported for it.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv
