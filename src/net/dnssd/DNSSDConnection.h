#pragma once
// The process's connection to the avahi-daemon: one Avahi client on a thread of
// its own, shared by every publisher, browser and resolver alive.
//
// Avahi calls back on that thread with the connection's lock held; everyone else
// takes the lock (std::lock_guard on the connection) before touching the client
// or anything made from it. The connection survives the daemon: while there is
// none it keeps waiting for one, and tells its observers when it comes and goes.
#include "core/HVError.h"

#include <memory>
#include <mutex>
#include <vector>

struct AvahiClient;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace hv {

class DNSSDConnection {
public:
    enum class State {
        Running,      ///< the daemon is there and its host name is established
        Registering,  ///< the daemon is (re)establishing its host name; wait
        Unavailable,  ///< no daemon (or no system bus); unavailableError() says why
    };

    /// Told of every change of state, on the connection's thread with the lock held.
    /// On Unavailable every Avahi object made from the old client is gone: forget it,
    /// do not free it.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void connectionStateChanged(State state) = 0;
    };

    /// The connection, made on first use and kept while anyone holds it. Main thread.
    static std::shared_ptr<DNSSDConnection> shared();

    DNSSDConnection();
    ~DNSSDConnection();
    DNSSDConnection(const DNSSDConnection&) = delete;
    DNSSDConnection& operator=(const DNSSDConnection&) = delete;

    /// Never from the connection's own thread (its callbacks already hold the lock).
    void lock();
    void unlock();

    // The lock must be held for everything below.
    State state() const { return state_; }
    /// The client while Running or Registering, else null.
    AvahiClient* client() const { return state_ == State::Unavailable ? nullptr : client_; }
    HVError unavailableError() const { return unavailableError_; }
    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

    /// An error of the DNS-SD domain from an Avahi error code.
    static HVError avahiError(int code);
    /// The client's last error as such an error.
    HVError clientError() const;

private:
    friend struct DNSSDConnectionCallbacks;
    void clientStateChanged(AvahiClient* client, int state);
    void recreateClient();
    void createClient();
    void scheduleRecreate(int delayMs);
    void setState(State state);

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* recreateTimeout_ = nullptr;
    bool threadRunning_ = false;
    State state_ = State::Unavailable;
    HVError unavailableError_;
    std::vector<Observer*> observers_;
};

}  // namespace hv
