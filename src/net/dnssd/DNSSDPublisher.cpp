/*
 * Keeps one service announced through an Avahi entry group: it registers on Running, renames on
 * collisions and registers again after the daemon returns. publish() and stop() run on the main
 * thread under the shared connection's lock. Group and connection callbacks run on the
 * connection's thread with that lock held. Published and failed reports are queued to the main
 * queue stamped with pollGeneration and dropped unless generation still matches, so a replaced or
 * stopped announcement reports nothing more. The rename count survives re-registration and is
 * reset only by publish().
 */
#include "net/dnssd/DNSSDPublisher.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/dnssd/DNSSDConnection.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace hv {

namespace {
// Each rename waits for the network to answer, so this only stops a peer that
// claims every name we try.
constexpr int kMaxRenames = 50;
}  // namespace

// Shared so queued reports hold it weakly and do nothing once the DNSSDPublisher is gone.
struct DNSSDPublisher::Impl final : DNSSDConnection::Observer {
    std::shared_ptr<DNSSDConnection> connection = DNSSDConnection::shared();
    std::weak_ptr<Impl> self;

    // Main thread.
    PublishedHandler publishedHandler;
    FailedHandler failedHandler;
    std::uint64_t generation = 0;

    // With the connection's lock held.
    bool wanted = false;
    std::uint64_t pollGeneration = 0;
    // requestedName is kept as given, possibly empty; currentName is what is actually registered
    // and changes with each rename.
    std::string requestedName;
    std::string currentName;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    // Counts renames since publish(); while it is zero, each registration takes the name afresh
    // from requestedName or the host name.
    int renames = 0;
    AvahiEntryGroup* group = nullptr;

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        static_cast<Impl*>(self)->groupStateChanged(group, state);
    }

    void postPublished(const std::string& name) {
        MainQueue::async([weak = self, gen = pollGeneration, name] {
            auto impl = weak.lock();
            if (impl && impl->generation == gen && impl->publishedHandler) impl->publishedHandler(name);
        });
    }

    void postFailed(const HVError& error) {
        MainQueue::async([weak = self, gen = pollGeneration, error] {
            auto impl = weak.lock();
            if (impl && impl->generation == gen && impl->failedHandler) impl->failedHandler(error);
        });
    }

    void withdraw() {
        // Freeing the group withdraws its records; the pointer is cleared so a later registration
        // makes a new group.
        if (group) avahi_entry_group_free(group);
        group = nullptr;
    }

    bool rename() {
        // Example: with kMaxRenames at 50, the 51st call posts a collision failure and returns
        // false, leaving currentName unchanged.
        if (++renames > kMaxRenames) {
            HVLog("DNSSDPublisher: gave up after {} renames of \"{}\"", kMaxRenames, requestedName);
            postFailed(DNSSDConnection::avahiError(AVAHI_ERR_COLLISION));
            return false;
        }
        // The returned string is allocated by Avahi, so it is copied into currentName and then
        // freed with avahi_free.
        char* alternative = avahi_alternative_service_name(currentName.c_str());
        HVLog("DNSSDPublisher: the name \"{}\" is taken, trying \"{}\"", currentName, alternative);
        currentName = alternative;
        avahi_free(alternative);
        return true;
    }

    void registerService() {
        AvahiClient* client = connection->client();
        // Without a client nothing is registered now; connectionStateChanged calls this again once
        // the state is Running.
        if (!client) return;
        // The group is made once and reused; a non-empty one is reset first so the service is not
        // added twice.
        if (!group) {
            group = avahi_entry_group_new(client, groupCallback, this);
            if (!group) {
                postFailed(connection->clientError());
                return;
            }
        } else if (!avahi_entry_group_is_empty(group)) {
            avahi_entry_group_reset(group);
        }
        // Until a collision renamed it, an unnamed service follows the host name,
        // which the daemon itself may have had to change.
        if (renames == 0) {
            currentName = requestedName;
            // An empty requestedName takes the daemon's current host name, or stays empty if Avahi
            // returns none.
            if (currentName.empty()) {
                const char* host = avahi_client_get_host_name(client);
                currentName = host ? host : "";
            }
        }
        while (true) {
            int result = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                       currentName.c_str(), type.c_str(), domain.c_str(), nullptr, port,
                                                       nullptr);
            // A collision here is answered at once: rename, empty the group and add again, until
            // kMaxRenames is exceeded.
            if (result == AVAHI_ERR_COLLISION) {
                // Taken by another service of this very daemon.
                if (!rename()) return;
                avahi_entry_group_reset(group);
                continue;
            }
            // The group is committed only after the add succeeded; either failure is reported once
            // and the loop ends.
            if (result == AVAHI_OK) result = avahi_entry_group_commit(group);
            if (result != AVAHI_OK) postFailed(DNSSDConnection::avahiError(result));
            return;
        }
    }

    void groupStateChanged(AvahiEntryGroup* changed, AvahiEntryGroupState state) {
        // Events from a group that has been replaced are ignored; while group is null the event is
        // accepted.
        if (group && changed != group) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // Reports the name actually registered, which differs from requestedName after any
                // rename.
                postPublished(currentName);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Someone on the network has the name: take Avahi's alternative and try again.
                if (rename()) registerService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                // The error is read from the client that owns the reporting group.
                postFailed(DNSSDConnection::avahiError(avahi_client_errno(avahi_entry_group_get_client(changed))));
                break;
            default:
                break;
        }
    }

    void connectionStateChanged(DNSSDConnection::State state) override {
        // Before publish() or after stop(), state changes do nothing.
        if (!wanted) return;
        switch (state) {
            case DNSSDConnection::State::Running:
                registerService();
                break;
            case DNSSDConnection::State::Registering:
                // The daemon is re-establishing its host name; our records follow once it has.
                if (group) avahi_entry_group_reset(group);
                break;
            case DNSSDConnection::State::Unavailable:
                group = nullptr;  // went with the old client
                // Reported as a failure, but wanted stays true, so the next Running registers the
                // service again with the same rename count.
                postFailed(connection->unavailableError());
                break;
        }
    }
};

DNSSDPublisher::DNSSDPublisher() : impl_(std::make_shared<Impl>()) {
    impl_->self = impl_;
    // The observer list is guarded by the connection's lock.
    std::lock_guard guard(*impl_->connection);
    impl_->connection->addObserver(impl_.get());
}

DNSSDPublisher::~DNSSDPublisher() {
    std::lock_guard guard(*impl_->connection);
    impl_->wanted = false;
    impl_->withdraw();
    impl_->connection->removeObserver(impl_.get());
}

void DNSSDPublisher::setPublishedHandler(PublishedHandler handler) { impl_->publishedHandler = std::move(handler); }

void DNSSDPublisher::setFailedHandler(FailedHandler handler) { impl_->failedHandler = std::move(handler); }

void DNSSDPublisher::publish(const std::string& name, const std::string& type, const std::string& domain,
                             std::uint16_t port) {
    // Bumped before locking and copied into pollGeneration, so reports queued by an earlier
    // announcement are dropped.
    const auto generation = ++impl_->generation;
    std::lock_guard guard(*impl_->connection);
    Impl& impl = *impl_;
    impl.withdraw();
    impl.wanted = true;
    impl.pollGeneration = generation;
    impl.requestedName = name;
    // Cleared, with renames reset below, so registerService takes the name afresh.
    impl.currentName.clear();
    impl.type = type;
    impl.domain = domain;
    impl.port = port;
    impl.renames = 0;
    switch (impl.connection->state()) {
        case DNSSDConnection::State::Running:
            impl.registerService();
            break;
        case DNSSDConnection::State::Registering:
            break;  // announced once the daemon runs
        case DNSSDConnection::State::Unavailable:
            // With no daemon the failure is reported now, but wanted stays true, so the service is
            // announced once a daemon runs.
            impl.postFailed(impl.connection->unavailableError());
            break;
    }
}

void DNSSDPublisher::stop() {
    // Bumping generation drops reports already queued; clearing wanted stops registration on later
    // state changes.
    ++impl_->generation;
    std::lock_guard guard(*impl_->connection);
    impl_->wanted = false;
    impl_->withdraw();
}

}  // namespace hv
