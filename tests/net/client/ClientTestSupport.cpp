/*
 * Helpers for the HTTP client tests: an in-process scripted HTTP server on a loopback port, a
 * Python peer, nginx and squid processes on free ports, an event recorder for a request queue, and
 * a fixture with a run loop and a manual clock. The scripted server accepts on one thread and
 * serves each connection on a thread of its own. It parses request heads, records them under a
 * mutex and writes back whatever the handler returns. External processes are forked in
 * constructors and stopped in destructors with SIGTERM and waitpid; nginx and squid keep pid_ at
 * -1 if they exit during startup. ClientTest::SetUp must run before runUntil or advance, and
 * TearDown drains the loop before uninstalling the main queue.
 */
#include "ClientTestSupport.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hvtest {
namespace fs = std::filesystem;

// serve stores header names in lowercase, so callers must ask with lowercase names.
std::optional<std::string> ScriptedRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Builds a raw HTTP/1.1 reply that keeps the connection open. A status missing from the table gets
// the reason "Status". A Content-Length from the body size is added unless a supplied header
// already begins with "Content-Length:"; that test is case-sensitive.
ScriptedReply reply(const ScriptedRequest& request, int status, const std::string& body,
                    const std::vector<std::string>& headers) {
    static const std::map<int, std::string> reasons = {
        {200, "OK"},        {301, "Moved Permanently"},    {302, "Found"},
        {303, "See Other"}, {307, "Temporary Redirect"},   {401, "Unauthorized"},
        {404, "Not Found"}, {500, "Internal Server Error"}};
    const auto reason = reasons.count(status) ? reasons.at(status) : "Status";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers) {
        out += h + "\r\n";
        if (h.rfind("Content-Length:", 0) == 0) hasLength = true;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    // A HEAD reply leaves out the body but still announces its size. A 5-byte body, for example,
    // yields "Content-Length: 5" followed by no bytes.
    if (request.method != "HEAD") out += body;
    return {out, ScriptedReply::After::KeepOpen};
}

// The address is bound with port zero, so the kernel picks a free port; getsockname then reads it
// back into port_.
ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // One byte written to this pipe wakes every poll in waitReadable, which lets the accept thread
    // and all connection threads finish.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Stopping is signalled first. The accept thread is joined before the connection threads because
// it is the only thread that adds to threads_. Descriptors are closed only after every thread that
// polls them has ended.
ScriptedServer::~ScriptedServer() {
    (void)::write(stopPipe_[1], "x", 1);
    acceptThread_.join();
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string ScriptedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Connection threads append while tests read, so a copy is returned under the lock.
std::vector<ScriptedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True when fd has data; false when the server is stopping.
bool ScriptedServer::waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // The stop byte is never read, so once written it stays readable and every later call returns
    // false. A hang-up or an error on fd counts as readable, so the following recv sees 0 or -1
    // and the connection closes.
    return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

void ScriptedServer::acceptLoop() {
    while (waitReadable(listenFd_)) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are numbered from 0 in accept order. The number is stored in each request,
        // so tests can tell which requests shared a connection.
        const int connection = connections_++;
        threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

// Handles requests on one connection in turn. Only heads are parsed; no Content-Length is read
// from a request.
void ScriptedServer::serve(int fd, int connection) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!waitReadable(fd)) return (void)::close(fd);
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // The connection ends on end of stream, on a receive error, or when more than 64 KiB
            // has been buffered without finding the blank line.
            if (n <= 0 || buffer.size() > 65536) return (void)::close(fd);
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        ScriptedRequest request;
        request.connection = connection;
        std::istringstream head(buffer.substr(0, end));
        // Bytes after the blank line stay buffered, so a pipelined next request is parsed on the
        // following pass.
        buffer.erase(0, end + 4);
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        // The request line is split on whitespace; the version after the target is ignored.
        first >> request.method >> request.target;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The value starts at the first non-space after the colon. A repeated header name
            // replaces the earlier value.
            request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler runs, so requests() lists it even when no
            // reply is ever sent.
            requests_.push_back(request);
        }
        const ScriptedReply answer = handler_(request);
        const char* data = answer.bytes.data();
        std::size_t left = answer.bytes.size();
        while (left > 0) {
            // MSG_NOSIGNAL makes a vanished client return an error instead of raising SIGPIPE in
            // the test process.
            const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
            if (n <= 0) return (void)::close(fd);
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // Close ends the connection after the reply, and KeepOpen loops back for another request.
        if (answer.after == ScriptedReply::After::Close) return (void)::close(fd);
        if (answer.after == ScriptedReply::After::Hold) {
            // Say nothing more; drain what the client sends until it or we close.
            while (waitReadable(fd) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            return (void)::close(fd);
        }
    }
}

// ---- Python peer ----

PythonPeer::PythonPeer() {
    // Without this variable no peer is started and port_ is not set here.
    const char* scripts = std::getenv("HALVENA_TEST_SCRIPTS");
    if (!scripts) return;
    const std::string script = std::string(scripts) + "/net/client/peer.py";
    const std::string log = dir_ / "requests.log";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // dup2 clears close-on-exec on descriptors 0 and 1, so the child keeps the pipe ends as stdin
    // and stdout while the original descriptors close at exec. Exit code 127 marks a failed exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execlp("python3", "python3", script.c_str(), log.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    pid_ = pid;
    input_ = in[1];
    // The first line is the port; bounded, a peer that cannot start fails the test.
    std::string line;
    char c;
    pollfd readable{out[0], POLLIN, 0};
    // The port line is read one byte at a time, up to 16 characters. Each byte waits at most 20
    // seconds.
    while (line.size() < 16 && ::poll(&readable, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(out[0]);
    int port = 0;
    // If the line is not a number, from_chars leaves port at 0, so a peer that failed to start
    // reports port 0.
    std::from_chars(line.data(), line.data() + line.size(), port);
    port_ = static_cast<std::uint16_t>(port);
}

// Closing stdin first lets the peer see end of input before it is terminated.
PythonPeer::~PythonPeer() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string PythonPeer::url(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
}

// Each log line holds four tab-separated fields: method, path, host and authorization. A "-" in
// the authorization field stands for none and becomes an empty string.
std::vector<PythonPeer::Seen> PythonPeer::requests() const {
    std::vector<Seen> out;
    std::ifstream log(dir_ / "requests.log");
    std::string line;
    while (std::getline(log, line)) {
        Seen seen;
        std::istringstream fields(line);
        std::getline(fields, seen.method, '\t');
        std::getline(fields, seen.path, '\t');
        std::getline(fields, seen.host, '\t');
        std::getline(fields, seen.authorization);
        if (seen.authorization == "-") seen.authorization.clear();
        out.push_back(seen);
    }
    return out;
}

// A command is one "path what" line on the peer's stdin. It is dropped when no peer is running.
void PythonPeer::send(const std::string& path, const std::string& what) {
    const std::string line = path + " " + what + "\n";
    if (input_ >= 0) (void)::write(input_, line.data(), line.size());
}

// ---- nginx ----

namespace {
// Binding port zero makes the kernel pick a port. The socket is then closed so that a server can
// bind that port.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A successful loopback connect shows that something is listening on the port.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

// nginx runs in the foreground with its pid, logs and every temp path inside the temp folder. The
// root is served with gzip for text/plain down to one byte. Read and search permission for others
// is added to the temp folder.
Nginx::Nginx() {
    root_ = dir_ / "root";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "logs");
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    port_ = freePort();
    const std::string d = dir_.path();
    writeFile(d + "/nginx.conf",
              std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\ndaemon off;\npid " + d +
                  "/nginx.pid;\nerror_log " + d +
                  "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                  "  sendfile on;\n  default_type application/octet-stream;\n  types { text/plain txt; }\n"
                  "  gzip on;\n  gzip_min_length 1;\n  gzip_types text/plain;\n"
                  "  client_body_temp_path " +
                  d + "/body;\n  proxy_temp_path " + d +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  d + "/fastcgi;\n  uwsgi_temp_path " + d +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/scgi;\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(port_) + "; root " + root_ + "; }\n}\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // The wait lasts up to 1000 polls 10 ms apart, about 10 s. If nginx exits sooner it is reaped,
    // pid_ becomes -1 and startup gives up.
    for (int i = 0; i < 1000 && !accepts(port_); ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10000);
    }
}

Nginx::~Nginx() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Nginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

Squid::Squid() {
    const std::string d = dir_.path();
    port_ = freePort();
    // squid will not serve as root: it runs as "proxy", which must own its folder.
    const passwd* user = ::geteuid() == 0 ? ::getpwnam("proxy") : nullptr;
    writeFile(d + "/squid.conf",
              "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + d + "/squid.pid\n" +
                  (user ? "cache_effective_user proxy\n" : "") + "cache_dir ufs " + d +
                  "/cache 64 4 16\ncache_mem 8 MB\nmaximum_object_size 64 MB\naccess_log stdio:" + d +
                  "/access.log\ncache_log " + d + "/cache.log\ncache_store_log none\ncoredump_dir " + d +
                  "\nnetdb_filename none\npinger_enable off\nicp_port 0\nhtcp_port 0\n"
                  "shutdown_lifetime 0 seconds\nhttp_access allow all\n");
    fs::create_directories(d + "/cache");
    if (user) {
        for (const auto& path : {d, d + "/cache", d + "/squid.conf"}) {
            if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) return;
        }
        // The temporary folders above it must let it through.
        for (fs::path up = fs::path(d).parent_path(); up.has_relative_path(); up = up.parent_path()) {
            std::error_code ec;
            if ((fs::status(up, ec).permissions() & fs::perms::others_exec) == fs::perms::none)
                fs::permissions(up, fs::perms::others_exec, fs::perm_options::add, ec);
        }
    }
    const std::string conf = d + "/squid.conf";
    // The cache folders first, then the proxy in the foreground.
    if (runCommand("squid -N -z -f " + shellQuoted(conf) + " 2>/dev/null", 60).status != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("squid", "squid", "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // The wait lasts up to 2000 polls 10 ms apart, about 20 s. A squid that exits during startup
    // leaves pid_ at -1.
    for (int i = 0; i < 2000 && !accepts(port_); ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10000);
    }
}

Squid::~Squid() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Squid::proxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Squid::accessLog() const { return readFile(dir_.path() + "/access.log"); }

std::string Squid::startLog() const { return readFile(dir_.path() + "/cache.log"); }

// ---- events ----

std::string bodyBytes(std::size_t n) {
    // The seed is fixed, so the bytes depend only on n and a shorter result is a prefix of a
    // longer one. Each byte is the low 8 bits of the state after one xorshift step.
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string pathOf(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// A line is the event name and the path. Events containing "finish" also get the status code, and
// events containing "fail" get the error code, or 0 when no error is set.
void EventRecorder::add(const std::string& what, const hv::HTTPRequestPtr& r) {
    std::string line = what + " " + pathOf(r->url());
    if (what.find("finish") != std::string::npos) line += " " + std::to_string(r->responseStatusCode());
    if (what.find("fail") != std::string::npos) line += " " + std::to_string(r->error() ? r->error()->code : 0);
    lines_.push_back(line);
}

void EventRecorder::authenticationNeededForRequest(const hv::HTTPRequestPtr& r) {
    add("auth", r);
    if (onAuthentication) onAuthentication(r);
}

// The recorder becomes the delegate. Its own finish and fail handlers are cast to the queue's
// selector type, while start and queue-finished use the delegate interface's methods.
void EventRecorder::attach(hv::HTTPRequestQueue& queue) {
    using Sel = hv::HTTPRequestQueueRequestSelector;
    queue.setDelegate(this);
    queue.setRequestDidStartSelector(&hv::HTTPRequestQueueDelegate::requestDidStart);
    queue.setRequestDidFinishSelector(static_cast<Sel>(&EventRecorder::queueRequestFinished));
    queue.setRequestDidFailSelector(static_cast<Sel>(&EventRecorder::queueRequestFailed));
    queue.setQueueDidFinishSelector(&hv::HTTPRequestQueueDelegate::queueFinished);
}

// Counts lines that begin with the prefix; count("finish"), for example, matches "finish /a 200".
std::size_t EventRecorder::count(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// ---- fixture ----

hv::ManualClock& ClientTest::clock() {
    // The clock is created on first use and never deleted, so every test shares it and it stays
    // valid after teardown.
    static auto* clock = new hv::ManualClock();
    return *clock;
}

void ClientTest::SetUp() {
    TempHome::SetUp();
    loop_ = hv::RunLoop::installOnThisThread();
    hv::Clock::setShared(&clock());
    hv::HTTPRequest::clearSession();
    // The bandwidth setting is reset to 0 so a value left by an earlier test cannot carry over.
    hv::HTTPRequest::setMaxBandwidthPerSecond(0);
}

// Teardown undoes SetUp in reverse order.
void ClientTest::TearDown() {
    hv::HTTPRequest::setMaxBandwidthPerSecond(0);
    // Events still on their way to the main queue are delivered before it goes.
    loop_->drain();
    hv::MainQueue::uninstall();
    hv::Clock::setShared(nullptr);
    TempHome::TearDown();
}

// The loop runs in 5 ms slices until the deadline, and the predicate is checked once more after
// the deadline passes.
bool ClientTest::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    // Some conditions change on other threads without posting to the main queue,
    // so the loop looks again every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (loop_->runUntil(pred, std::chrono::milliseconds(5))) return true;
    }
    return pred();
}

// After the manual clock moves, the loop is woken so it looks at the clock again.
void ClientTest::advance(std::chrono::nanoseconds by) {
    clock().advance(by);
    loop_->wake();
}

// Lists names starting with '.' directly inside folder, without descending into subfolders.
std::vector<std::string> ClientTest::hiddenFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] == '.') out.push_back(name);
    }
    return out;
}

}  // namespace hvtest
