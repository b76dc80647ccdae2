/*
 * Turns Avahi service-browser events into found, removed and all-for-now reports on the main
 * queue. browse() and stop() run on the main thread and replace the Avahi browser under the shared
 * connection's lock. The browser callback and connection state changes run on the connection's
 * thread with that lock held. Each report carries the pollGeneration it was posted under and is
 * dropped unless that still equals generation, so nothing from an earlier browse or after stop()
 * reaches the handlers. A service is tracked per interface and protocol, so it is reported found
 * once and removed once.
 */
#include "net/dnssd/DNSSDBrowser.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/dnssd/DNSSDConnection.h"

#include <avahi-client/lookup.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace hv {

namespace {
// What another machine can make us hold.
constexpr std::size_t kMaxServices = 1024;

// Identifies a service across interfaces and protocols; ordered by name, then type, then domain so
// it can key a std::map.
struct ServiceKey {
    std::string name, type, domain;
    bool operator<(const ServiceKey& other) const {
        return std::tie(name, type, domain) < std::tie(other.name, other.type, other.domain);
    }
};
}  // namespace

// Shared so queued reports can hold it weakly: a report that runs after the DNSSDBrowser is
// destroyed finds no Impl and does nothing.
struct DNSSDBrowser::Impl final : DNSSDConnection::Observer {
    std::shared_ptr<DNSSDConnection> connection = DNSSDConnection::shared();
    std::weak_ptr<Impl> self;

    // Main thread.
    Handlers handlers;
    // Bumped by browse() and stop() on the main thread; a queued report runs only if it still
    // equals the pollGeneration it was posted with.
    std::uint64_t generation = 0;

    // With the connection's lock held.
    bool wanted = false;
    // Copy of generation written under the lock, so the connection's thread can stamp reports
    // without reading main-thread state.
    std::uint64_t pollGeneration = 0;
    std::string type;
    std::string domain;
    AvahiServiceBrowser* browser = nullptr;
    // A service is seen once per interface and protocol; it is gone when the last goes.
    std::map<ServiceKey, std::set<std::pair<int, int>>> seen;

    static void browserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags, void* self) {
        static_cast<Impl*>(self)->browserEvent(browser, interface, protocol, event, name, type, domain);
    }

    void post(std::function<void(Impl&)> report) {
        MainQueue::async([weak = self, gen = pollGeneration, report = std::move(report)] {
            auto impl = weak.lock();
            if (impl && impl->generation == gen) report(*impl);
        });
    }

    void postFound(const DNSSDService& service) {
        post([service](Impl& impl) {
            if (impl.handlers.found) impl.handlers.found(service);
        });
    }

    void postRemoved(const DNSSDService& service) {
        post([service](Impl& impl) {
            if (impl.handlers.removed) impl.handlers.removed(service);
        });
    }

    void postAllForNow() {
        post([](Impl& impl) {
            if (impl.handlers.allForNow) impl.handlers.allForNow();
        });
    }

    void createBrowser() {
        AvahiClient* client = connection->client();
        // Nothing happens without a client or when a browser already exists, so repeated Running
        // or Registering states never create a second browser.
        if (!client || browser) return;
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                            AvahiLookupFlags(0), browserCallback, this);
        // A failed creation is still reported as all-for-now, so a caller waiting for that signal
        // is not left waiting.
        if (!browser) {
            const HVError error = connection->clientError();
            HVLog("DNSSDBrowser: cannot browse for {} in {}: {}", type, domain, error.description);
            postAllForNow();
        }
    }

    // Everything seen is gone with the daemon.
    void forgetAll() {
        // Each remembered service gets one removed report, however many interfaces it was seen on.
        for (const auto& [key, instances] : seen) postRemoved(DNSSDService{key.name, key.type, key.domain});
        seen.clear();
    }

    void browsingFailed() {
        const HVError error = connection->clientError();
        HVLog("DNSSDBrowser: browsing for {} failed: {}", type, error.description);
        forgetAll();
        postAllForNow();
    }

    void browserEvent(AvahiServiceBrowser* changed, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* serviceType, const char* serviceDomain) {
        // Events from a browser other than the current one are ignored; while browser is still
        // null the event is accepted.
        if (browser && changed != browser) return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                const ServiceKey key{name, serviceType, serviceDomain};
                auto it = seen.find(key);
                if (it == seen.end()) {
                    // Once kMaxServices distinct services are held, new ones are dropped without a
                    // report; new interfaces of a known service are still recorded.
                    if (seen.size() >= kMaxServices) return;
                    it = seen.emplace(key, std::set<std::pair<int, int>>{}).first;
                    postFound(DNSSDService{key.name, key.type, key.domain});
                }
                // A repeated NEW for the same interface and protocol leaves the set unchanged.
                // Example: seen on (2, IPv4) and (2, IPv6) gives two entries; one REMOVE leaves
                // one and reports nothing.
                it->second.emplace(interface, protocol);
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const auto it = seen.find(ServiceKey{name, serviceType, serviceDomain});
                // A REMOVE for a service never recorded, such as one dropped by the limit, reports
                // nothing.
                if (it == seen.end()) return;
                it->second.erase({interface, protocol});
                if (it->second.empty()) {
                    postRemoved(DNSSDService{it->first.name, it->first.type, it->first.domain});
                    seen.erase(it);
                }
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
                postAllForNow();
                break;
            case AVAHI_BROWSER_FAILURE:
                browsingFailed();
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    void connectionStateChanged(DNSSDConnection::State state) override {
        if (!wanted) return;
        // The Avahi browser died with the old client, so it is forgotten rather than freed; every
        // known service is reported removed, then all-for-now.
        if (state == DNSSDConnection::State::Unavailable) {
            browser = nullptr;  // went with the old client
            forgetAll();
            postAllForNow();
        } else {
            // Running or Registering means a client exists, so browsing starts again;
            // createBrowser does nothing if a browser is already there.
            createBrowser();
        }
    }

    // Clears seen without removed reports; browse() and stop() bump generation first, and after
    // destruction the weak pointer no longer locks, so nothing stale is reported.
    void stopBrowsing() {
        wanted = false;
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
        seen.clear();
    }
};

DNSSDBrowser::DNSSDBrowser() : impl_(std::make_shared<Impl>()) {
    // self must be set before anything can be posted, since post() captures it.
    impl_->self = impl_;
    // The observer list is guarded by the connection's lock.
    std::lock_guard guard(*impl_->connection);
    impl_->connection->addObserver(impl_.get());
}

DNSSDBrowser::~DNSSDBrowser() {
    std::lock_guard guard(*impl_->connection);
    impl_->stopBrowsing();
    impl_->connection->removeObserver(impl_.get());
}

void DNSSDBrowser::setHandlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

void DNSSDBrowser::browse(const std::string& type, const std::string& domain) {
    // Incremented before taking the lock and copied into pollGeneration below, so only reports of
    // this browse pass the check.
    const auto generation = ++impl_->generation;
    std::lock_guard guard(*impl_->connection);
    Impl& impl = *impl_;
    impl.stopBrowsing();
    impl.wanted = true;
    impl.pollGeneration = generation;
    impl.type = type;
    impl.domain = domain;
    // With no daemon nothing is browsed now, but wanted stays true, so connectionStateChanged
    // creates the browser when a daemon appears.
    if (impl.connection->state() == DNSSDConnection::State::Unavailable) {
        const HVError error = impl.connection->unavailableError();
        HVLog("DNSSDBrowser: no avahi-daemon to browse for {}: {}", type, error.description);
        impl.postAllForNow();
    } else {
        impl.createBrowser();
    }
}

void DNSSDBrowser::stop() {
    ++impl_->generation;
    std::lock_guard guard(*impl_->connection);
    impl_->stopBrowsing();
}

}  // namespace hv
