#pragma once
// Process-wide notifications: a name and an object, delivered synchronously on
// the posting thread to every observer of that name.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

struct Notification {
    std::string name;
    std::any object;
};

class NotificationCenter {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    Token addObserver(const std::string& name, Handler handler);
    void removeObserver(Token token);
    void post(const std::string& name, std::any object = {});
    /// Whether anyone observes name now: a poster may then skip making an object nobody reads.
    bool hasObservers(std::string_view name);

private:
    struct Observer {
        Token token;
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex mutex_;
    std::vector<Observer> observers_;
    Token next_ = 1;
};

/// Removes its observer when it goes away.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(const std::string& name, NotificationCenter::Handler handler,
                   NotificationCenter& center = NotificationCenter::defaultCenter());
    ~ScopedObserver();
    ScopedObserver(ScopedObserver&& other) noexcept;
    ScopedObserver& operator=(ScopedObserver&& other) noexcept;
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

}  // namespace hv
