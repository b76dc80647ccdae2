/*
 * Resolves one DNS-SD service to a host name, port and addresses, and reports at most one answer
 * or failure per resolve() call on the main queue. An Avahi service resolver supplies the host,
 * port and one address. A and AAAA record browsers on that host then collect every address, and
 * the answer is complete when both are done. A main-queue timer bounds the wait: when it fires,
 * the addresses collected so far are delivered, or a timeout failure if there are none. deliver()
 * and stop() bump generation, so only the first of answer, failure, timer or stop takes effect,
 * and the handlers are used once.
 */
#include "net/dnssd/DNSSDResolver.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/dnssd/DNSSDConnection.h"

#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>

#include <cstring>

namespace hv {

namespace {
// What another machine can make us hold.
constexpr std::size_t kMaxAddresses = 64;

// The address in Avahi's form, or false for record data of the wrong size.
bool addressFromRecord(std::uint16_t recordType, const void* data, std::size_t size, AvahiAddress* address) {
    *address = AvahiAddress{};
    // Only 4-byte A and 16-byte AAAA data are accepted; any other type or size leaves *address
    // zeroed and returns false.
    if (recordType == AVAHI_DNS_TYPE_A && size == sizeof address->data.ipv4.address) {
        address->proto = AVAHI_PROTO_INET;
        std::memcpy(&address->data.ipv4.address, data, size);
        return true;
    }
    if (recordType == AVAHI_DNS_TYPE_AAAA && size == sizeof address->data.ipv6.address) {
        address->proto = AVAHI_PROTO_INET6;
        std::memcpy(address->data.ipv6.address, data, size);
        return true;
    }
    return false;
}
}  // namespace

// Shared so the timer and queued results hold it weakly and do nothing once the DNSSDResolver is
// gone.
struct DNSSDResolver::Impl final : DNSSDConnection::Observer {
    std::shared_ptr<DNSSDConnection> connection = DNSSDConnection::shared();
    std::weak_ptr<Impl> self;

    // Main thread.
    std::uint64_t generation = 0;
    ResolvedHandler resolvedHandler;
    FailedHandler failedHandler;
    // Main-queue timer bounding the current resolve; 0 when none is pending.
    TimerId timer = 0;

    // With the connection's lock held.
    std::uint64_t pollGeneration = 0;
    bool active = false;  // asked for and not yet answered
    AvahiServiceResolver* resolver = nullptr;
    // The host's A and AAAA records: every address, not only the one the service lookup brings.
    AvahiRecordBrowser* addressBrowsers[2] = {nullptr, nullptr};
    // A record browser counts as done once it reports all-for-now or failure, or when it was never
    // created.
    bool addressBrowserDone[2] = {false, false};
    // Set by the first FOUND; later FOUND events are ignored, so the record browsers are started
    // only once.
    bool serviceFound = false;
    // Filled on the connection's thread; the timer reads it under the lock, and each finish()
    // copies it.
    DNSSDResolvedService result;

    static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char*, const char*, const char*, const char* host,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                 AvahiLookupResultFlags, void* self) {
        static_cast<Impl*>(self)->serviceResolved(resolver, interface, event, host, address, port);
    }

    static void recordCallback(AvahiRecordBrowser* browser, AvahiIfIndex interface, AvahiProtocol,
                               AvahiBrowserEvent event, const char*, std::uint16_t, std::uint16_t type,
                               const void* data, std::size_t size, AvahiLookupResultFlags, void* self) {
        static_cast<Impl*>(self)->addressRecord(browser, interface, event, type, data, size);
    }

    void addAddress(const AvahiAddress& address, int interface) {
        // Addresses beyond kMaxAddresses are dropped; the limit covers the resolver's address and
        // both record browsers together.
        if (result.addresses.size() >= kMaxAddresses) return;
        char text[AVAHI_ADDRESS_STR_MAX];
        // An address that cannot be printed is skipped.
        if (!avahi_address_snprint(text, sizeof text, &address)) return;
        DNSSDAddress entry;
        entry.family = address.proto == AVAHI_PROTO_INET6 ? DNSSDAddress::Family::IPv6 : DNSSDAddress::Family::IPv4;
        entry.text = text;
        entry.interfaceIndex = interface;
        for (const auto& known : result.addresses) {
            // An IPv4 address is the same on every interface; a link-local IPv6 one is not.
            if (known.text == entry.text &&
                (entry.family == DNSSDAddress::Family::IPv4 || known.interfaceIndex == entry.interfaceIndex)) {
                return;
            }
        }
        result.addresses.push_back(entry);
    }

    // Frees what was asking the daemon; never from inside one of their callbacks.
    void release() {
        if (resolver) avahi_service_resolver_free(resolver);
        resolver = nullptr;
        for (auto*& browser : addressBrowsers) {
            if (browser) avahi_record_browser_free(browser);
            browser = nullptr;
        }
    }

    void forget() {
        // Only drops the pointers: after Unavailable these objects went with the old client and
        // must not be freed.
        resolver = nullptr;
        addressBrowsers[0] = addressBrowsers[1] = nullptr;
    }

    void finish(bool resolved, const HVError& error) {
        // Cleared at once so no later callback on the connection's thread can finish this resolve
        // a second time.
        active = false;
        // Copies result as it is now; deliver() on the main thread gets this copy, not later
        // additions.
        MainQueue::async([weak = self, gen = pollGeneration, resolved, error, found = result] {
            auto impl = weak.lock();
            if (impl && impl->generation == gen) impl->deliver(resolved, found, error);
        });
    }

    void serviceResolved(AvahiServiceResolver* changed, AvahiIfIndex interface, AvahiResolverEvent event,
                         const char* host, const AvahiAddress* address, std::uint16_t port) {
        // Events after the finish, or from a resolver other than the current one, are ignored.
        if (!active || changed != resolver) return;
        if (event != AVAHI_RESOLVER_FOUND) {
            // Any event other than FOUND ends the resolve with the client's error.
            finish(false, connection->clientError());
            return;
        }
        if (serviceFound) return;  // a later update of the same answer
        serviceFound = true;
        result.hostName = host ? host : "";
        result.port = port;
        if (address) addAddress(*address, interface);
        AvahiClient* client = connection->client();
        const std::uint16_t types[2] = {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA};
        for (int i = 0; i < 2; ++i) {
            // Without a client or host name no record browser is made, and that browser counts as
            // done at once.
            if (client && !result.hostName.empty()) {
                addressBrowsers[i] =
                    avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, result.hostName.c_str(),
                                             AVAHI_DNS_CLASS_IN, types[i], AvahiLookupFlags(0), recordCallback, this);
            }
            addressBrowserDone[i] = addressBrowsers[i] == nullptr;
        }
        // If neither record browser exists, finish now with the resolver's own address, if it gave
        // one.
        if (addressBrowserDone[0] && addressBrowserDone[1]) finishFound();
    }

    void finishFound() {
        // A service without any usable address counts as not found.
        if (result.addresses.empty()) {
            finish(false, DNSSDConnection::avahiError(AVAHI_ERR_NOT_FOUND));
        } else {
            finish(true, {});
        }
    }

    void addressRecord(AvahiRecordBrowser* changed, AvahiIfIndex interface, AvahiBrowserEvent event, std::uint16_t type,
                       const void* data, std::size_t size) {
        if (!active) return;
        int which = -1;
        for (int i = 0; i < 2; ++i) {
            if (addressBrowsers[i] == changed) which = i;
        }
        // Records from a browser not currently held are ignored.
        if (which < 0) return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                AvahiAddress address;
                if (addressFromRecord(type, data, size, &address)) addAddress(address, interface);
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_FAILURE:
                // A failing record browser still counts as done, so the addresses from the other
                // one are enough to succeed.
                addressBrowserDone[which] = true;
                if (addressBrowserDone[0] && addressBrowserDone[1]) finishFound();
                break;
            default:
                break;
        }
    }

    void connectionStateChanged(DNSSDConnection::State state) override {
        // Only the loss of the daemon matters here; a resolve is not restarted when the daemon
        // returns.
        if (state != DNSSDConnection::State::Unavailable) return;
        forget();  // went with the old client
        // A resolve in progress fails with the reason the daemon is unavailable.
        if (active) finish(false, connection->unavailableError());
    }

    // Main thread.
    void deliver(bool resolved, const DNSSDResolvedService& found, const HVError& error) {
        // Bumping generation first turns any other queued finish for this resolve into a no-op.
        ++generation;
        if (timer) MainQueue::cancelTimer(timer);
        timer = 0;
        {
            std::lock_guard guard(*connection);
            active = false;
            // The Avahi objects are freed here on the main thread, outside their callbacks, as
            // release() requires.
            release();
        }
        // Handlers are moved out before being called, so a handler may call resolve() again
        // without its new handlers being cleared.
        auto onResolved = std::move(resolvedHandler);
        auto onFailed = std::move(failedHandler);
        resolvedHandler = nullptr;
        failedHandler = nullptr;
        if (resolved) {
            if (onResolved) onResolved(found);
        } else if (onFailed) {
            onFailed(error);
        }
    }

    void timeLimitReached(std::uint64_t gen) {
        // A timer from an earlier resolve finds a different generation and does nothing.
        if (gen != generation) return;
        // The timer has already fired, so deliver() has nothing to cancel.
        timer = 0;
        DNSSDResolvedService found;
        {
            std::lock_guard guard(*connection);
            // result is written on the connection's thread, so it is copied under the lock.
            found = result;
        }
        // Any addresses collected so far are delivered as resolved, even while record browsers are
        // still running.
        if (found.addresses.empty()) {
            deliver(false, found, DNSSDConnection::avahiError(AVAHI_ERR_TIMEOUT));
        } else {
            deliver(true, found, {});
        }
    }
};

DNSSDResolver::DNSSDResolver() : impl_(std::make_shared<Impl>()) {
    impl_->self = impl_;
    // The observer list is guarded by the connection's lock.
    std::lock_guard guard(*impl_->connection);
    impl_->connection->addObserver(impl_.get());
}

DNSSDResolver::~DNSSDResolver() {
    // stop() cancels the timer, clears the handlers and frees the Avahi objects before the
    // observer is removed.
    stop();
    std::lock_guard guard(*impl_->connection);
    impl_->connection->removeObserver(impl_.get());
}

void DNSSDResolver::resolve(const DNSSDService& service, std::chrono::nanoseconds timeLimit, ResolvedHandler resolved,
                            FailedHandler failed) {
    // A resolve still running is cancelled without calling its handlers.
    stop();
    Impl& impl = *impl_;
    // Read after stop() bumped generation; the timer and pollGeneration, and so every queued
    // result, carry this value.
    const auto generation = impl.generation;
    impl.resolvedHandler = std::move(resolved);
    impl.failedHandler = std::move(failed);
    // The timer holds Impl weakly and acts only if the generation it captured is still current.
    impl.timer = MainQueue::addTimer(timeLimit, false, [weak = impl.self, generation] {
        if (auto strong = weak.lock()) strong->timeLimitReached(generation);
    });
    std::lock_guard guard(*impl.connection);
    impl.pollGeneration = generation;
    impl.active = true;
    impl.serviceFound = false;
    impl.result = DNSSDResolvedService{};
    impl.result.service = service;
    AvahiClient* client = impl.connection->client();
    // With no client the failure still goes through finish() and the main queue, like every other
    // outcome.
    if (!client) {
        impl.finish(false, impl.connection->unavailableError());
        return;
    }
    impl.resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(),
                                               service.type.c_str(), service.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                               AvahiLookupFlags(0), Impl::resolverCallback, &impl);
    // A creation failure also goes through finish(), so the failed handler runs later on the main
    // queue.
    if (!impl.resolver) impl.finish(false, impl.connection->clientError());
}

void DNSSDResolver::stop() {
    Impl& impl = *impl_;
    // Bumping generation drops any queued result and turns a pending timer callback into a no-op.
    ++impl.generation;
    if (impl.timer) MainQueue::cancelTimer(impl.timer);
    impl.timer = 0;
    impl.resolvedHandler = nullptr;
    impl.failedHandler = nullptr;
    std::lock_guard guard(*impl.connection);
    impl.active = false;
    impl.release();
}

}  // namespace hv
