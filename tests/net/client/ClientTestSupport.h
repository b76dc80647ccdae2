#pragma once
// Peers and helpers for the download client's tests: a scripted HTTP server for
// the awkward cases, a private nginx, a recorder of delegate events, and a main
// loop with a manual clock.
#include "TestSupport.h"
#include "core/Clock.h"
#include "core/RunLoop.h"
#include "net/client/HTTPRequest.h"
#include "net/client/HTTPRequestQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

/// One request as the scripted server read it.
struct ScriptedRequest {
    int connection = 0;  // 0 for the first connection accepted
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::optional<std::string> header(const std::string& lowerName) const;
};

/// What the server does with one request.
struct ScriptedReply {
    enum class After { KeepOpen, Close, Hold };
    std::string bytes;              // sent as they are
    After after = After::KeepOpen;  // Hold: keep the connection open and say nothing more
};

/// A complete response; the body is left out for HEAD.
ScriptedReply reply(const ScriptedRequest& request, int status, const std::string& body,
                    const std::vector<std::string>& headers = {});

/// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers by a handler,
/// one thread per connection. It counts connections and keeps every request.
class ScriptedServer {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    int connections() const { return connections_.load(); }
    std::vector<ScriptedRequest> requests() const;

private:
    void acceptLoop();
    void serve(int fd, int connection);
    bool waitReadable(int fd) const;

    Handler handler_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<ScriptedRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

/// peer.py, a small Python server on 127.0.0.1 (ephemeral port): Digest and Basic
/// accounts (alice/secret), a server calling every answer stale, redirects, and
/// responses paced by the test. It records every request it got.
class PythonPeer {
public:
    PythonPeer();
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    bool isRunning() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    /// Another name for the same peer ("localhost") is another server to a client.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    struct Seen {
        std::string method;
        std::string path;
        std::string host;           // the "Host" header
        std::string authorization;  // empty when none was sent
    };
    std::vector<Seen> requests() const;
    /// Lets the paced response at path send more: "body N" or "header".
    void send(const std::string& path, const std::string& what);

private:
    TempDir dir_;
    int pid_ = -1;
    int input_ = -1;
    std::uint16_t port_ = 0;
};

/// A private nginx serving root() on 127.0.0.1, gzip on for text files.
class Nginx {
public:
    Nginx();
    ~Nginx();
    bool isRunning() const { return pid_ > 0; }
    const std::string& root() const { return root_; }
    std::string url(const std::string& path) const;

private:
    TempDir dir_;
    std::string root_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

/// A private squid on 127.0.0.1 (ephemeral port) with a cache folder of its own:
/// a caching proxy between the client and a server.
class Squid {
public:
    Squid();
    ~Squid();
    bool isRunning() const { return pid_ > 0; }
    /// "http://127.0.0.1:PORT", the proxy for a client.
    std::string proxyURL() const;
    /// One line per request the proxy handled.
    std::string accessLog() const;
    /// What squid said while starting (why it did not, say).
    std::string startLog() const;

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

/// Delegate events as lines: "start <path>", "finish <path> <status>",
/// "fail <path> <code>", "queue start <path>", "queue finish <path>",
/// "queue fail <path> <code>", "queue done", "auth <path>".
class EventRecorder : public hv::HTTPRequestDelegate,
                      public hv::HTTPRequestQueueDelegate,
                      public hv::HTTPAuthenticationDelegate {
public:
    void requestStarted(const hv::HTTPRequestPtr& r) override { add("start", r); }
    void requestFinished(const hv::HTTPRequestPtr& r) override { add("finish", r); }
    void requestFailed(const hv::HTTPRequestPtr& r) override { add("fail", r); }
    void requestDidStart(const hv::HTTPRequestPtr& r) override { add("queue start", r); }
    void queueRequestFinished(const hv::HTTPRequestPtr& r) { add("queue finish", r); }
    void queueRequestFailed(const hv::HTTPRequestPtr& r) { add("queue fail", r); }
    void queueFinished(hv::HTTPRequestQueue&) override { lines_.push_back("queue done"); }
    void authenticationNeededForRequest(const hv::HTTPRequestPtr& r) override;

    /// Called for every credentials question (default: nothing, the request waits).
    std::function<void(const hv::HTTPRequestPtr&)> onAuthentication;
    /// Sets the four queue selectors to this recorder's operations.
    void attach(hv::HTTPRequestQueue& queue);

    const std::vector<std::string>& lines() const { return lines_; }
    std::size_t count(const std::string& prefix) const;
    void clear() { lines_.clear(); }

private:
    void add(const std::string& what, const hv::HTTPRequestPtr& r);
    std::vector<std::string> lines_;  // main thread only
};

/// A progress bar that keeps every value shown.
class ProgressRecorder : public hv::HTTPProgressDelegate {
public:
    void setMaxValue(double value) override { max = value; }
    void setDoubleValue(double value) override { values.push_back(value); }
    double max = 0;
    std::vector<double> values;
};

/// n bytes of a fixed pseudo-random pattern (no runs, so misplaced chunks show).
std::string bodyBytes(std::size_t n);

/// The path of a URL ("/a/b" of "http://127.0.0.1:1234/a/b").
std::string pathOf(const std::string& url);

/// The main loop of the test and a manual clock shared by the client. The clock
/// lives for the whole program: the client's network thread outlives tests.
class ClientTest : public TempHome {
protected:
    void SetUp() override;
    void TearDown() override;
    /// Runs the main loop until pred holds (bounded in real time).
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(20));
    static hv::ManualClock& clock();
    void advance(std::chrono::nanoseconds by);
    /// Files in a folder whose names start with "." (the hidden downloads).
    static std::vector<std::string> hiddenFiles(const std::string& folder);

    std::shared_ptr<hv::RunLoop> loop_;
};

}  // namespace hvtest
