#include "net/client/HTTPCredentialFlow.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/client/HTTPKeychain.h"
#include "net/client/HTTPNetworkThread.h"
#include "net/client/HTTPRequest.h"
#include "net/client/HTTPRequestQueue.h"

#include <deque>
#include <memory>
#include <utility>

namespace hv {
namespace {

HVError authenticationNeeded() {
    return HVError{kHTTPRequestErrorDomain, kAuthenticationErrorType, "Authentication needed"};
}

// Only one request at a time asks for credentials; the others wait their turn.
struct QuestionLine {
    std::weak_ptr<HTTPRequest> asking;
    std::deque<std::weak_ptr<HTTPRequest>> waiting;
};
QuestionLine& line() {
    // Never destroyed, like the network thread that uses it.
    static auto* q = new QuestionLine();
    return *q;
}

std::optional<std::pair<std::string, std::string>> own(const HTTPCredentialFlow::Context& context) {
    if (context.username.empty() || context.password.empty()) return std::nullopt;
    return std::make_pair(context.username, context.password);
}

}  // namespace

std::string HTTPCredentialFlow::authorization(const Context& context, std::string_view method,
                                              std::string_view target) {
    if (!origin_) origin_ = context.server;
    // A redirect to another server: what was typed for the first one is not sent there.
    if (context.server != *origin_) return {};
    auto& store = HTTPCredentialStore::shared();
    if (next_ && challenge_) {
        sent_ = std::exchange(next_, std::nullopt);
        sent_->sentFor = challenge_;
        ++retryCount_;
        if (context.useSessionPersistence) {
            store.store(HTTPCredential{sent_->username, sent_->password, context.url, context.server, challenge_->realm,
                                       *challenge_});
        }
        return HTTPAuthenticator::authorization(*challenge_, sent_->username, sent_->password, method, target);
    }
    if (!context.presentBeforeChallenge || !context.useSessionPersistence) return {};
    const std::optional<std::string> realm = challenge_ ? std::optional<std::string>(challenge_->realm) : std::nullopt;
    const auto entry = store.find(context.url, context.server, realm, own(context));
    if (!entry) return {};
    // In the scheme the server asked for when they were given: Basic only for Basic.
    sent_ = Credentials{entry->username, entry->password, false, false, false, entry->challenge};
    return HTTPAuthenticator::authorization(entry->challenge, entry->username, entry->password, method, target);
}

void HTTPCredentialFlow::passed(const Context& context) {
    if (!sent_) return;
    // Sent unasked and taken: kept for this URL too, in the scheme they went out in
    // (filed as Basic, a Digest password would next cross the LAN as reversible text).
    const auto& sentFor = sent_->sentFor;
    if (!sent_->answeredChallenge && !challenge_ && context.useSessionPersistence && sentFor) {
        HTTPCredentialStore::shared().store(
            HTTPCredential{sent_->username, sent_->password, context.url, context.server, sentFor->realm, *sentFor});
    }
    if (context.useKeychainPersistence && sent_->fromUser && challenge_) {
        HTTPKeychain::store(context.server, challenge_->realm, sent_->username, sent_->password);
    }
    sent_->fromUser = false;
}

HTTPCredentialFlow::Step HTTPCredentialFlow::challenged(const std::vector<std::string>& values,
                                                        const Context& context) {
    auto challenge = HTTPAuthenticator::parseChallenge(values);
    if (!challenge && challenge_ && values.empty()) challenge = challenge_;  // waited to ask: the old one stands
    if (!challenge) {
        return {Step::Kind::Fail, HVError{kHTTPRequestErrorDomain, kInternalErrorWhileApplyingCredentialsType,
                                          "Failed to get authentication object from response headers"}};
    }
    challenge_ = challenge;
    const Step retry{Step::Kind::Retry, std::nullopt, true};
    const Step askUser{Step::Kind::Ask, std::nullopt, true};
    if (origin_ && context.server != *origin_) {
        // Redirected to another server: no credentials of ours are sent, kept or looked up for it.
        HVLog("[AUTH] Request {} was redirected to another server; it gets no credentials", context.description);
        return {Step::Kind::Fail, authenticationNeeded(), true};
    }
    auto& store = HTTPCredentialStore::shared();
    std::optional<Credentials> sent = std::exchange(sent_, std::nullopt);
    if (sent && sent->sentFor && sent->sentFor->isDigest() && !challenge->isDigest()) {
        // Sent as Digest, now asked for Basic: that password is not answered in
        // reversible text; look for credentials as if none had been sent.
        HVLog("[AUTH] Request {} is asked for Basic after Digest; the Digest credentials are not used",
              context.description);
        sent.reset();
    }
    if (!sent) {
        // Nothing sent yet: the first credentials found answer the challenge.
        next_ = find(context, *challenge);
        return next_ ? retry : askUser;
    }
    // Sent unasked with an older nonce, or the nonce expired: the password itself
    // was not refused yet, so answer this challenge with it. A nonce expires once
    // per answer; a server that calls every answer stale is refusing them.
    if (!sent->answeredChallenge || (challenge->stale && !sent->staleRetried)) {
        HVLog("[AUTH] Request {} answers a fresh challenge with the same credentials", context.description);
        next_ = Credentials{sent->username, sent->password, true, sent->fromUser,
                            sent->staleRetried || sent->answeredChallenge};
        return retry;
    }
    HVLog("[AUTH] Request {} has bad credentials; they are removed from the session", context.description);
    store.remove(context.server, sent->username, sent->password);
    if (context.useSessionPersistence) {
        if (const auto entry = store.find(context.url, context.server, challenge->realm, std::nullopt, &*challenge)) {
            next_ = Credentials{entry->username, entry->password, true, false};
            return retry;
        }
    }
    return askUser;
}

// The session's store first, then what the URL, the main request (of a size request)
// or the request itself carries, then the keychain.
std::optional<HTTPCredentialFlow::Credentials> HTTPCredentialFlow::find(const Context& context,
                                                                        const HTTPAuthChallenge& challenge) const {
    if (context.useSessionPersistence) {
        if (const auto entry = HTTPCredentialStore::shared().find(context.url, context.server, challenge.realm,
                                                                  own(context), &challenge)) {
            return Credentials{entry->username, entry->password, true, false};
        }
    }
    if (!context.urlUsername.empty()) return Credentials{context.urlUsername, context.urlPassword, true, true};
    if (!context.mainUsername.empty()) return Credentials{context.mainUsername, context.mainPassword, true, true};
    if (!context.username.empty()) return Credentials{context.username, context.password, true, true};
    if (context.useKeychainPersistence) {
        if (const auto kept = HTTPKeychain::find(context.server, challenge.realm)) {
            return Credentials{kept->first, kept->second, true, false};
        }
    }
    return std::nullopt;
}

void HTTPCredentialFlow::supplied(const std::string& username, const std::string& password) {
    waiting_ = false;
    next_ = Credentials{username, password, true, true};
}

bool HTTPCredentialFlow::ask(const HTTPRequestPtr& request) {
    auto& q = line();
    const auto asking = q.asking.lock();
    if (asking && asking != request) {
        waiting_ = true;
        q.waiting.push_back(request);
        HVLog("[AUTH] Request {} waits while another request asks for credentials", request->description());
        return true;
    }
    auto* asked = dynamic_cast<HTTPAuthenticationDelegate*>(request->delegate());
    const auto queue = request->queue();
    const bool viaQueue = !asked && !request->isSizeRequest() && queue && queue->answersCredentialQuestions();
    HTTPRequestPtr main;
    if (request->isSizeRequest()) main = request->mainRequest();
    if (!asked && !viaQueue) {
        // A size request asks through its main request's delegate or queue.
        if (main) asked = dynamic_cast<HTTPAuthenticationDelegate*>(main->delegate());
        const auto mainQueue = main ? main->queue() : nullptr;
        if (!asked && !(mainQueue && mainQueue->answersCredentialQuestions())) return false;
    }
    q.asking = request;
    waiting_ = true;
    HVLog("[AUTH] Request {} will ask its delegate for credentials to use", request->description());
    HTTPNetworkThread::shared().toMain([request, main] {
        auto* delegate = dynamic_cast<HTTPAuthenticationDelegate*>(request->delegate());
        if (delegate) return delegate->authenticationNeededForRequest(request);
        if (const auto queue = request->queue()) return queue->askForCredentials(request);
        if (main) {
            if (auto* mainDelegate = dynamic_cast<HTTPAuthenticationDelegate*>(main->delegate())) {
                return mainDelegate->authenticationNeededForRequest(request);
            }
            if (const auto queue = main->queue()) return queue->askForCredentials(request);
        }
    });
    return true;
}

void HTTPCredentialFlow::leaveLine(const HTTPRequestPtr& request) {
    auto& q = line();
    if (q.asking.lock() == request) q.asking.reset();
}

void HTTPCredentialFlow::handTurnOn(const HTTPRequestPtr& leaving,
                                    const std::function<void(const HTTPRequestPtr&)>& resume) {
    auto& q = line();
    while (!q.waiting.empty() && !q.asking.lock()) {
        auto next = q.waiting.front().lock();
        q.waiting.pop_front();
        if (next && next != leaving) resume(next);
    }
}

}  // namespace hv
