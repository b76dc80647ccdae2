#pragma once
// How one request answers a server's 401: the "Authorization" it sends (before it is
// asked, and after), where it looks for credentials (its own, the session's store,
// the URL, the keychain, the user through a delegate or its queue), what it keeps
// once they pass, and the line of requests that wait while one of them asks the user.
// Network thread only, under the request's lock.
#include "core/HVError.h"
#include "net/client/HTTPAuthenticator.h"
#include "net/client/HTTPCredentialStore.h"
#include "net/client/HTTPRequestDelegate.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

class HTTPCredentialFlow {
public:
    /// What the request's settings and URL say, read under its lock.
    struct Context {
        std::string url;
        HTTPServerKey server;
        std::string urlUsername;  // typed into the URL
        std::string urlPassword;
        std::string username;  // set on the request
        std::string password;
        std::string mainUsername;  // a size request's main request's
        std::string mainPassword;
        bool useSessionPersistence = true;
        bool useKeychainPersistence = false;
        bool presentBeforeChallenge = true;
        std::string description;  // for the log
    };

    /// What the request does after a challenge.
    struct Step {
        enum class Kind { Retry, Ask, Fail };
        Kind kind = Kind::Fail;
        std::optional<HVError> error;  // for Fail
        bool tookChallenge = false;    // the response held a challenge we can answer
    };

    /// The "Authorization" value for a request about to go to server, empty for none:
    /// the credentials chosen after a challenge, or those known for the server, unasked.
    /// Never anything for a server other than the first one (a redirect elsewhere).
    std::string authorization(const Context& context, std::string_view method, std::string_view target);
    /// A new attempt starts: nothing is sent yet.
    void forgetSent() { sent_.reset(); }
    bool hasSent() const { return sent_.has_value(); }
    /// The server took what was sent: keep it where the request asks for it.
    void passed(const Context& context);
    /// The server answered 401 with these "WWW-Authenticate" values (none again after
    /// a wait: the challenge before stands).
    Step challenged(const std::vector<std::string>& values, const Context& context);
    /// The user answered the question: these go out with the next attempt.
    void supplied(const std::string& username, const std::string& password);
    /// A redirect: the next server's challenge is its own.
    void redirected() { challenge_.reset(); }
    int retryCount() const { return retryCount_; }
    /// The request waits for the user's answer, or for its turn to ask.
    bool isWaiting() const { return waiting_; }
    void stopWaiting() { waiting_ = false; }

    /// Asks the user for credentials for request, through its delegate or queue (or
    /// those of the main request of a size request), or joins the line when another
    /// request is asking. False when nobody can answer.
    bool ask(const HTTPRequestPtr& request);
    /// The request no longer asks (answered, or ended).
    static void leaveLine(const HTTPRequestPtr& request);
    /// Hands the turn to the requests waiting in line, each with resume, until one of
    /// them asks in turn: the answer may have gone to the store, and suit them too.
    /// A waiting request that ended, or stopped waiting, is passed over.
    static void handTurnOn(const HTTPRequestPtr& leaving, const std::function<void(const HTTPRequestPtr&)>& resume);

private:
    struct Credentials {
        std::string username;
        std::string password;
        bool answeredChallenge = false;            // computed from this request's own challenge
        bool fromUser = false;                     // typed or set by the caller, not found in a store
        bool staleRetried = false;                 // already sent again once for a "stale" nonce
        std::optional<HTTPAuthChallenge> sentFor;  // the challenge (so the scheme) they went out for
    };
    std::optional<Credentials> find(const Context& context, const HTTPAuthChallenge& challenge) const;

    std::optional<HTTPAuthChallenge> challenge_;
    std::optional<Credentials> sent_;
    std::optional<Credentials> next_;
    bool waiting_ = false;
    int retryCount_ = 0;
    // Where the request was first sent: credentials go to that scheme, host and port
    // only, never to another one a redirect leads to.
    std::optional<HTTPServerKey> origin_;
};

}  // namespace hv
