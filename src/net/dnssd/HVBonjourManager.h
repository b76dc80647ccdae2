#pragma once
// Announces the sharing service on the local network: "_halvena._tcp" in
// "local." on the sharing port, under the machine's name unless told another.
// Main thread only; the listener is told on the main queue.
#include "core/HVError.h"
#include "net/dnssd/DNSSDConstants.h"

#include <cstdint>
#include <memory>
#include <string>

namespace hv {

class DNSSDPublisher;

class HVBonjourManagerListener {
public:
    virtual ~HVBonjourManagerListener() = default;
    /// The service is announced under this name (after a rename, the new one).
    virtual void bonjourManagerDidPublish(const std::string& publishedName) = 0;
    /// The service is not announced (no avahi-daemon, or it went away). It is
    /// announced again by itself when the daemon is back, until stop().
    virtual void bonjourManagerDidNotPublish(const HVError& error) = 0;
};

class HVBonjourManager {
public:
    /// An empty name means the machine's name.
    explicit HVBonjourManager(std::uint16_t port = kSharingPort, std::string name = {});
    ~HVBonjourManager();
    HVBonjourManager(const HVBonjourManager&) = delete;
    HVBonjourManager& operator=(const HVBonjourManager&) = delete;

    /// The listener is not owned; set it to null before it goes away.
    void setListener(HVBonjourManagerListener* listener);
    /// Announces the service (a new announcement; one still running is withdrawn first).
    void start();
    /// Withdraws the announcement.
    void stop();
    /// Between a successful publication and a stop or failure.
    bool published() const { return published_; }
    /// The name the service is announced under; empty while not published.
    std::string publishedName() const { return published_ ? publishedName_ : std::string(); }

private:
    void didPublish(const std::string& name);
    void didNotPublish(const HVError& error);
    std::string serviceDescription() const;

    std::uint16_t port_;
    std::string name_;
    HVBonjourManagerListener* listener_ = nullptr;
    std::unique_ptr<DNSSDPublisher> netService_;
    bool published_ = false;
    std::string publishedName_;
};

}  // namespace hv
