#pragma once
// One search of the local network for sharing servers: the services found so far,
// kept sorted by name, and a delegate told whenever the network has said all it
// has for now. Main thread only.
#include "net/dnssd/DNSSDBrowser.h"
#include "net/dnssd/DNSSDService.h"

#include <memory>
#include <vector>

namespace hv {

class ServerBrowserDelegate {
public:
    virtual ~ServerBrowserDelegate() = default;
    virtual void updateServerList() = 0;
};

class ServerBrowser {
public:
    explicit ServerBrowser(ServerBrowserDelegate* delegate) : delegate_(delegate) {}
    ~ServerBrowser() { stop(); }
    ServerBrowser(const ServerBrowser&) = delete;
    ServerBrowser& operator=(const ServerBrowser&) = delete;

    /// Stops a search still running and starts a new one; false when it could not start.
    bool start();
    /// Stops the search and forgets what it found.
    void stop();
    /// Sorts by name, locale-aware and case-blind.
    void sortServers();
    const std::vector<DNSSDService>& servers() const { return servers_; }

private:
    ServerBrowserDelegate* delegate_;
    std::unique_ptr<DNSSDBrowser> netServiceBrowser_;
    std::vector<DNSSDService> servers_;
};

}  // namespace hv
