#include "net/dnssd/DNSSDConnection.h"

#include "core/HVLog.h"
#include "net/dnssd/DNSSDConstants.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>

namespace hv {

namespace {
// Without a system bus Avahi gives up at once instead of waiting; look again this often.
constexpr int kBusRetryMs = 2000;

std::mutex sharedMutex;
std::weak_ptr<DNSSDConnection> sharedConnection;
}  // namespace

struct DNSSDConnectionCallbacks {
    static void client(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<DNSSDConnection*>(self)->clientStateChanged(client, state);
    }
    static void recreate(AvahiTimeout*, void* self) { static_cast<DNSSDConnection*>(self)->recreateClient(); }
};

std::shared_ptr<DNSSDConnection> DNSSDConnection::shared() {
    std::lock_guard guard(sharedMutex);
    auto connection = sharedConnection.lock();
    if (!connection) {
        connection = std::make_shared<DNSSDConnection>();
        sharedConnection = connection;
    }
    return connection;
}

DNSSDConnection::DNSSDConnection() {
    unavailableError_ = avahiError(AVAHI_ERR_NO_DAEMON);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        unavailableError_ = avahiError(AVAHI_ERR_NO_MEMORY);
        return;
    }
    // Before the thread runs, so the first state arrives here and needs no lock.
    createClient();
    if (avahi_threaded_poll_start(poll_) < 0) {
        HVLog("DNSSDConnection: cannot start the Avahi thread");
        unavailableError_ = avahiError(AVAHI_ERR_FAILURE);
        state_ = State::Unavailable;
        return;
    }
    threadRunning_ = true;
}

DNSSDConnection::~DNSSDConnection() {
    if (!poll_) return;
    if (threadRunning_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

void DNSSDConnection::lock() {
    if (threadRunning_) avahi_threaded_poll_lock(poll_);
}

void DNSSDConnection::unlock() {
    if (threadRunning_) avahi_threaded_poll_unlock(poll_);
}

void DNSSDConnection::addObserver(Observer* observer) { observers_.push_back(observer); }

void DNSSDConnection::removeObserver(Observer* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

HVError DNSSDConnection::avahiError(int code) { return HVError{kDNSSDErrorDomain, code, avahi_strerror(code)}; }

HVError DNSSDConnection::clientError() const {
    if (state_ == State::Unavailable || !client_) return unavailableError_;
    return avahiError(avahi_client_errno(client_));
}

void DNSSDConnection::createClient() {
    int error = 0;
    // With NO_FAIL a missing daemon is a state (Connecting) we wait in; a missing
    // system bus still fails here.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           DNSSDConnectionCallbacks::client, this, &error);
    client_ = client;
    if (!client) {
        unavailableError_ = avahiError(error);
        setState(State::Unavailable);
        scheduleRecreate(kBusRetryMs);
    }
}

void DNSSDConnection::recreateClient() {
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    createClient();
}

void DNSSDConnection::scheduleRecreate(int delayMs) {
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(delayMs), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (recreateTimeout_) {
        api->timeout_update(recreateTimeout_, &when);
    } else {
        recreateTimeout_ = api->timeout_new(api, &when, DNSSDConnectionCallbacks::recreate, this);
    }
}

void DNSSDConnection::clientStateChanged(AvahiClient* client, int state) {
    // Also called from inside avahi_client_new, before it has returned the client.
    client_ = client;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            setState(State::Running);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            setState(State::Registering);
            break;
        case AVAHI_CLIENT_CONNECTING:
            unavailableError_ = avahiError(AVAHI_ERR_NO_DAEMON);
            setState(State::Unavailable);
            break;
        case AVAHI_CLIENT_FAILURE:
        default:
            // The daemon went away (or the bus did). This client is finished; a new
            // one waits for the daemon to come back. It is freed outside its own callback.
            unavailableError_ = avahiError(avahi_client_errno(client));
            HVLog("DNSSDConnection: lost the avahi-daemon: {}", unavailableError_.description);
            setState(State::Unavailable);
            scheduleRecreate(0);
            break;
    }
}

void DNSSDConnection::setState(State state) {
    if (state == state_) return;
    state_ = state;
    const auto observers = observers_;
    for (Observer* observer : observers) {
        // An observer may remove another one while being told.
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
            observer->connectionStateChanged(state);
        }
    }
}

}  // namespace hv
