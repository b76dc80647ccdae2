#pragma once
// Watches the network for services of one type by DNS-SD (Avahi). Reports each
// service once when it appears and once when its last announcement goes, and
// says when no more are coming for now. Without a daemon it finds nothing; a
// daemon that comes back is browsed again. Reports arrive on the main queue;
// use from the main thread only.
#include "net/dnssd/DNSSDService.h"

#include <functional>
#include <memory>
#include <string>

namespace hv {

class DNSSDBrowser {
public:
    struct Handlers {
        std::function<void(const DNSSDService&)> found;
        std::function<void(const DNSSDService&)> removed;
        /// What the network had to say for now has been said (also at once when
        /// there is no daemon to ask).
        std::function<void()> allForNow;
    };

    DNSSDBrowser();
    ~DNSSDBrowser();
    DNSSDBrowser(const DNSSDBrowser&) = delete;
    DNSSDBrowser& operator=(const DNSSDBrowser&) = delete;

    void setHandlers(Handlers handlers);
    /// Starts browsing (a browse still running is stopped first).
    void browse(const std::string& type, const std::string& domain);
    /// Stops; nothing more is reported.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv
