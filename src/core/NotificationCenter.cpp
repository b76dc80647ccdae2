/*
 * Keeps a list of observers, each with a token, a name and a shared handler, and delivers posts
 * synchronously on the posting thread. post copies the matching handler pointers under the mutex
 * and then calls them in registration order with the lock released. Because the lock is released,
 * a handler may add or remove observers or post again, and an observer removed during a post still
 * gets that post. Tokens count up from 1, so 0 never names an observer; this is what
 * ScopedObserver's default state relies on.
 */
#include "core/NotificationCenter.h"

#include <algorithm>
#include <array>

namespace hv {

NotificationCenter& NotificationCenter::defaultCenter() {
    // A function-local static, created on first use.
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const Token token = next_++;
    // The handler is kept in a shared_ptr so that post can copy it cheaply and still call it after
    // its observer has been removed.
    observers_.push_back({token, name, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    // Removing an unknown or already removed token does nothing.
    std::erase_if(observers_, [token](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(const std::string& name, std::any object) {
    // A name has one or two observers as a rule: those are kept on the stack, since
    // some notifications go out for every request the server answers.
    std::array<std::shared_ptr<Handler>, 4> few;
    std::vector<std::shared_ptr<Handler>> more;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_) {
            if (o.name != name) continue;
            if (count < few.size()) {
                few[count] = o.handler;
            } else {
                more.push_back(o.handler);
            }
            ++count;
        }
    }
    if (count == 0) return;
    const Notification note{name, std::move(object)};
    // Called outside the lock: a handler may add or remove observers or post again.
    for (std::size_t i = 0; i < std::min(count, few.size()); ++i) (*few[i])(note);
    for (const auto& handler : more) (*handler)(note);
}

bool NotificationCenter::hasObservers(std::string_view name) {
    std::lock_guard lock(mutex_);
    return std::any_of(observers_.begin(), observers_.end(), [name](const Observer& o) { return o.name == name; });
}

ScopedObserver::ScopedObserver(const std::string& name, NotificationCenter::Handler handler, NotificationCenter& center)
    : center_(&center), token_(center.addObserver(name, std::move(handler))) {}

ScopedObserver::~ScopedObserver() {
    // A moved-from or default-constructed observer has no center and removes nothing.
    if (center_) center_->removeObserver(token_);
}

ScopedObserver::ScopedObserver(ScopedObserver&& other) noexcept : center_(other.center_), token_(other.token_) {
    other.center_ = nullptr;
}

ScopedObserver& ScopedObserver::operator=(ScopedObserver&& other) noexcept {
    if (this != &other) {
        // The observer this object held is removed before it takes over the other's observer.
        if (center_) center_->removeObserver(token_);
        center_ = other.center_;
        token_ = other.token_;
        other.center_ = nullptr;
    }
    return *this;
}

}  // namespace hv
