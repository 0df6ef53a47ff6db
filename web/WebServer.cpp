#include "web/WebServer.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/Access.h"
#include "net/Socket.h"
#include "platform/ThreadName.h"
#include "web/Assets.h"

namespace web {

namespace {

// The latest state text, numbered; every push stream sends each number it has not sent yet. A slow
// stream skips states it was too slow for (it always ends on the newest one), so nothing queues up.
class Broadcaster {
public:
    void publish(std::string state) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state == latest_) return;
            latest_ = std::move(state);
            ++version_;
        }
        cv_.notify_all();
    }
    // Waits until a state newer than `seen` exists (true, text in `out`), the wait ends (false, out
    // empty: send a heartbeat) or the broadcaster stops (false, stopped set).
    bool next(std::uint64_t& seen, std::string& out, std::chrono::seconds wait, bool& stopped) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, wait, [&] { return stopping_ || version_ > seen; });
        stopped = stopping_;
        if (stopping_ || version_ <= seen) return false;
        seen = version_;
        out = latest_;
        return true;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
    }
    bool acquire(size_t cap) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || subscribers_ >= cap) return false;
        ++subscribers_;
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        --subscribers_;
    }
    size_t subscribers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string latest_;
    std::uint64_t version_ = 0;
    size_t subscribers_ = 0;
    bool stopping_ = false;
};

// One push stream's place among the subscribers, given back when the stream's response goes away.
struct Subscription {
    explicit Subscription(Broadcaster& b) : broadcaster(b) {}
    ~Subscription() { broadcaster.release(); }
    Broadcaster& broadcaster;
    std::uint64_t seen = 0;
};

// The peer's address without port; an IPv4 client on an IPv6 socket is shown as plain IPv4.
std::string addressOf(socket_t fd, bool peer, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = 0;
    if (rc != 0) return {};
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return net::addressText(reinterpret_cast<const sockaddr*>(&addr));
}

// Before a call whose failure is read from lastError(): Winsock keeps its error apart from errno.
void clearLastError() {
#ifdef _WIN32
    ::WSASetLastError(0);
#endif
    errno = 0;
}

int pollFor(socket_t fd, short events, int ms) {
    net::sys::PollFd p{fd, events, 0};
    for (;;) {
        const int rc = net::sys::pollSockets(&p, 1, ms);
        if (rc < 0 && net::sys::lastError() == net::sys::kErrInterrupted) continue;
        if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) return -1;
        return rc;
    }
}

// A connected socket as the library's request reader and response writer see it, with a small
// read buffer (the library reads request lines a byte at a time) and the server's time limits.
//
// Each request may be read in a bounded number of bytes and a bounded time: the library counts
// neither the header lines of a request nor the bytes of a chunked body, and its read time-out
// holds for one read only, so a client could otherwise grow the server's memory without end or
// hold a worker for ever by sending a line every few seconds. Past either bound reading fails and
// the connection ends.
class SocketStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    SocketStream(socket_t fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

    void beginRequest(size_t maxBytes, std::chrono::milliseconds maxTime) {
        bytesLeft_ = maxBytes;
        deadline_ = Clock::now() + maxTime;
    }
    // A read of the request failed (time-out, or a bound passed): the library answers 400 and would
    // go on reading the rest as the next request; the connection is to end instead.
    bool readFailed() const { return readFailed_; }

    bool is_readable() const override {
        if (begin_ < end_) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left > 0 && pollFor(fd_, POLLIN, static_cast<int>(std::min<long long>(readMs_, left))) > 0) return true;
        readFailed_ = true;
        return false;
    }
    bool is_writable() const override { return pollFor(fd_, POLLOUT, writeMs_) > 0; }
    ssize_t read(char* ptr, size_t size) override {
        if (bytesLeft_ == 0) {
            readFailed_ = true;
            return -1;
        }
        size = std::min(size, bytesLeft_);
        if (begin_ == end_) {
            if (!is_readable()) return -1;
            long n;
            do n = net::sys::recvBytes(fd_, buffer_, sizeof buffer_);
            while (n < 0 && net::sys::lastError() == net::sys::kErrInterrupted);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        bytesLeft_ -= n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        long n;
        do n = net::sys::sendBytes(fd_, ptr, size);
        while (n < 0 && net::sys::lastError() == net::sys::kErrInterrupted);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = addressOf(fd_, true, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = addressOf(fd_, false, port);
    }
    socket_t socket() const override { return fd_; }
    bool buffered() const { return begin_ < end_; }

private:
    socket_t fd_;
    int readMs_;
    int writeMs_;
    char buffer_[4096];
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t bytesLeft_ = 0;
    Clock::time_point deadline_{};
    mutable bool readFailed_ = false;
};

// The connection this thread serves: its socket, whether it must end with the answer now being
// made, and whether it may ask for the health check only (a loopback client outside --allow).
struct Served {
    socket_t socket = INVALID_SOCKET;
    bool endAfterAnswer = false;
    bool healthOnly = false;
};
thread_local Served served;

// The peer's address of a connected socket (all zero when it cannot be told, which no allow-list admits).
sockaddr_storage peerAddress(socket_t fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) peer = {};
    return peer;
}

// Whether the peer has closed or reset the connection (a closed page); reading nothing.
bool peerGone(socket_t fd) {
#ifdef _WIN32
    // Winsock has no read-hang-up event: a stream's page sends nothing after its request, so a
    // readable socket is looked at without taking the byte, and an end of stream or error means gone.
    net::sys::PollFd p{fd, POLLRDNORM, 0};
    if (net::sys::pollSockets(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
#else
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

// A pool of workers started on demand, up to a cap, whose waiting list is bounded: past the bound
// the connection is closed on the accepting thread at once instead of waiting (the job notices
// `turnedAway`). A connection is given to a waiting worker when there is one, else to a new worker
// while the cap allows; a worker with nothing to do for `idleEnd` ends.
thread_local bool turnedAway = false;

class OnDemandPool : public httplib::TaskQueue {
public:
    OnDemandPool(size_t maxThreads, size_t maxWaiting, std::chrono::milliseconds idleEnd)
        : maxThreads_(std::max<size_t>(maxThreads, 1)), maxWaiting_(maxWaiting), idleEnd_(idleEnd) {}
    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stopping_ && jobs_.size() < maxWaiting_) {
                jobs_.push_back(std::move(fn));
                reapEnded();
                if (jobs_.size() > waiting_ && live_ < maxThreads_ && startWorker()) return;
                lock.unlock();
                cv_.notify_one();
                return;
            }
        }
        turnedAway = true;
        fn();
        turnedAway = false;
    }
    void shutdown() override {
        std::list<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        // A worker that ends meanwhile is still in the list: every one is joined here.
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.clear();
        threads.swap(threads_);
        lock.unlock();
        for (auto& t : threads) t.join();
    }
    size_t workers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }

private:
    // With mutex_ held. False when no thread can be had: the job waits for a worker that runs.
    bool startWorker() {
        try {
            threads_.push_back(std::thread());
            const auto self = std::prev(threads_.end());
            *self = platform::namedThread("web-worker", [this, self] { work(self); });
            ++live_;
            return true;
        } catch (const std::system_error&) {
            threads_.pop_back();
            return false;
        }
    }
    // With mutex_ held: the threads of workers that have ended are joined (they are gone already,
    // or about to return).
    void reapEnded() {
        for (const auto& it : ended_) {
            it->join();
            threads_.erase(it);
        }
        ended_.clear();
    }
    void work(std::list<std::thread>::iterator self) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool woken = cv_.wait_for(lock, idleEnd_, [this] { return stopping_ || !jobs_.empty(); });
            --waiting_;
            if (jobs_.empty() && (stopping_ || !woken)) break;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
        --live_;
        if (!stopping_) ended_.push_back(self);
    }

    const size_t maxThreads_;
    const size_t maxWaiting_;
    const std::chrono::milliseconds idleEnd_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;  // every worker not yet joined
    std::vector<std::list<std::thread>::iterator> ended_;  // workers that ended, to be joined
    size_t live_ = 0;     // workers running
    size_t waiting_ = 0;  // of those, waiting for a job
    bool stopping_ = false;
};

void addSecurityHeaders(httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

// `text` as HTML character data.
std::string htmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

Request toRequest(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.cookie = req.get_header_value("Cookie");
    r.origin = req.get_header_value("Origin");
    r.host = req.get_header_value("Host");
    r.peer = req.remote_addr;
    r.authorization = req.get_header_value("Authorization");
    return r;
}

}  // namespace

class WebServer::Impl : public httplib::Server {
public:
    Impl(Backend& backend, Api::Console console, WebServer::Options options)
        : backend_(backend), console_(console), api_(backend, std::move(console)), options_(std::move(options)) {
        new_task_queue = [this] {
            return new OnDemandPool(options_.maxSubscribers + options_.maxPerAddress + options_.spareThreads,
                                    options_.maxWaitingConnections,
                                    std::chrono::milliseconds(options_.workerIdleMillis));
        };
        // The network layer's listening options: the library's default also sets SO_REUSEPORT on
        // POSIX and SO_REUSEADDR on Windows, either of which would let a second server bind the same
        // port and take a share of this one's connections.
        set_socket_options([](socket_t sock) { net::sys::setListenAddressOptions(sock); });
        set_payload_max_length(maxBodyBytes);
        // Asked before any body is read: the page and the API take plain bodies only (an encoded
        // body would be inflated before its size is known), and one range of a file at most (the
        // answer to many ranges of one file is built whole in memory, many times the file).
        // Such a request's body is never read, so its connection ends with the answer: what follows
        // on it would otherwise be taken as the next request. A body on a method that takes none
        // (GET, HEAD, OPTIONS, DELETE) is refused so too, with 400.
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (served.healthOnly && req.path != "/healthz") {
                addSecurityHeaders(res);
                res.status = 403;
                res.set_content(R"j({"error":"this address may ask for /healthz only (not in --allow)"})j",
                                "application/json");
                refused_.fetch_add(1, std::memory_order_relaxed);
                served.endAfterAnswer = true;
                return HandlerResponse::Handled;
            }
            // A request with neither a length nor chunks has no body (a plain `curl -X POST`); the
            // library would read one to the connection's end, and answer 400 once the time ran out.
            if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
                const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
            const auto header = [&req](const char* name) -> const std::string* {
                const auto it = req.headers.find(name);
                return it == req.headers.end() ? nullptr : &it->second;
            };
            const std::string encoding = req.get_header_value("Content-Encoding");
            const Framing framing{req.method, header("Content-Length"), header("Transfer-Encoding"), encoding,
                                  req.ranges.size()};
            if (auto refusal = refuseFraming(framing)) {
                addSecurityHeaders(res);
                res.status = refusal->status;
                if (!refusal->body.empty()) res.set_content(refusal->body, refusal->contentType.c_str());
                served.endAfterAnswer = true;
                return HandlerResponse::Handled;
            }
            return HandlerResponse::Unhandled;
        });
        // Every answer is counted by its status class, whoever made it (the library included).
        set_logger([this](const httplib::Request&, const httplib::Response& res) {
            if (res.status >= 100 && res.status < 600)
                answered_[static_cast<size_t>(res.status / 100 - 1)].fetch_add(1, std::memory_order_relaxed);
        });
        set_read_timeout(5, 0);
        set_write_timeout(5, 0);
        set_keep_alive_timeout(5);
        set_keep_alive_max_count(100);
        routes();
    }

    ~Impl() override { shutdown(); }

    bool begin(std::string& error) {
        std::string want = options_.listenAddress;
        // "[::1]" as --listen takes it: the library binds the bare address.
        if (want.size() > 2 && want.front() == '[' && want.back() == ']') want = want.substr(1, want.size() - 2);
        // Every address: IPv6 and IPv4 on one socket where the machine has IPv6.
        const std::vector<std::string> hosts =
            want.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{want};
        bool bound = false;
        int why = 0;  // the system's error of the last attempt, as the library leaves it
        for (const auto& host : hosts) {
            clearLastError();
            if (options_.port == 0) {
                const int p = bind_to_any_port(host);
                if (p > 0) {
                    port_ = p;
                    bound = true;
                }
            } else if (bind_to_port(host, options_.port)) {
                port_ = options_.port;
                bound = true;
            }
            if (bound) break;
            why = net::sys::lastError();
        }
        if (!bound) {
            error = "cannot listen on port " + std::to_string(options_.port) +
                    (want.empty() ? "" : " at " + want) + (why != 0 ? ": " + net::sys::errorText(why) : "");
            return false;
        }
        api_.useCookieFor(port_);
        refresher_ = platform::namedThread("web-refresh", [this] { refresh(); });
        listener_ = platform::namedThread("web-listen", [this] { listen_after_bind(); });
        // The library's stop() does nothing until its loop has begun: a server stopped at once
        // would otherwise leave the listening thread waiting in accept for good.
        for (int i = 0; i < 2000 && !is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        broadcaster_.stop();
        stop();
        if (listener_.joinable()) listener_.join();
        if (refresher_.joinable()) refresher_.join();
    }

    void changed() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dirty_ = true;
        }
        wake_.notify_one();
    }

    Backend& backend_;
    const Api::Console console_;
    Api api_;
    WebServer::Options options_;  // (httplib::Server::Options is a method: name the type fully)
    Broadcaster broadcaster_;
    std::atomic<int> port_{-1};
    std::string titledPage_;  // the page with the server's name as its title, written before serving

private:
    // Takes the state again whenever told of a change, and once a second in case a change came
    // without a word (the serial line's or the client's state may move on their own).
    void refresh() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            dirty_ = false;
            lock.unlock();
            broadcaster_.publish(stateJson(backend_.snapshot()));
            lock.lock();
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || dirty_; });
            if (stopping_) return;
        }
    }

    void routes() {
        for (size_t i = 0; i < assetCount; ++i) {
            const Asset& asset = assets[i];
            std::string_view body = asset.body;
            // The page carries the server's name as its title, so tabs and bookmarks of several
            // servers tell them apart.
            static constexpr std::string_view pageTitle = "<title>KIVONet</title>";
            if (const auto at = body.find(pageTitle); !options_.title.empty() && at != std::string_view::npos) {
                titledPage_ = std::string(body.substr(0, at)) + "<title>" + htmlText(options_.title) + "</title>" +
                              std::string(body.substr(at + pageTitle.size()));
                body = titledPage_;
            }
            Get(std::string(asset.path), [&asset, body](const httplib::Request&, httplib::Response& res) {
                addSecurityHeaders(res);
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'self'");
                res.set_header("Cache-Control", "no-cache");
                res.set_content(body.data(), body.size(), std::string(asset.type));
            });
        }
        Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Monitoring: the health check needs no login (the access rules admitted the client), the
        // metrics a login unless the client is on this machine.
        Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
            HealthSample sample = backend_.health();
            sample.faces.push_back({"web", true});
            const HealthAnswer answer = healthAnswer(sample);
            addSecurityHeaders(res);
            res.set_header("Cache-Control", "no-store");
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
        });
        Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
            addSecurityHeaders(res);
            res.set_header("Cache-Control", "no-store");
            if (!api_.metricsAllowed(toRequest(req))) {
                res.status = 401;
                res.set_content(R"({"error":"log in first"})", "application/json");
                return;
            }
            MetricsSample sample = backend_.metrics();
            sample.connected.emplace_back("web", static_cast<std::uint64_t>(std::max<std::int64_t>(0, connections_)));
            sample.refused.emplace_back("web", refused_.load());
            sample.wrongPasswords.emplace_back("web", api_.wrongPasswords());
            for (size_t i = 0; i < answered_.size(); ++i) sample.webRequests[i] = answered_[i].load();
            res.set_content(metricsText(sample), metricsContentType);
        });
        auto api = [this](const httplib::Request& req, httplib::Response& res) {
            apiCall(req, res);
        };
        Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            events(req, res);
        });
        Get("/api/.*", api);
        Post("/api/.*", api);
        Put("/api/.*", api);
        Delete("/api/.*", api);
    }

    void apiCall(const httplib::Request& req, httplib::Response& res) {
        const Response r = api_.handle(toRequest(req));
        addSecurityHeaders(res);
        res.set_header("Cache-Control", "no-store");
        res.status = r.status;
        for (const auto& [name, value] : r.headers) res.set_header(name.c_str(), value);
        if (!r.body.empty()) res.set_content(r.body, r.contentType.c_str());
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        addSecurityHeaders(res);
        res.set_header("Cache-Control", "no-store");
        const Request r = toRequest(req);
        if (const auto refusal = api_.admitStream(r)) {
            res.status = refusal->status;
            res.set_content(refusal->body, refusal->contentType.c_str());
            return;
        }
        if (!broadcaster_.acquire(options_.maxSubscribers)) {
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content(R"({"error":"too many open pages"})", "application/json");
            return;
        }
        auto sub = std::make_shared<Subscription>(broadcaster_);
        const auto heartbeat = std::chrono::seconds(options_.heartbeatSeconds);
        res.set_chunked_content_provider(
            "text/event-stream", [this, sub, heartbeat, r, fd = served.socket](size_t, httplib::DataSink& sink) {
                std::string state;
                bool stopped = false;
                bool fresh = false;
                // Waited for in steps: a page closed meanwhile gives its place back within a second,
                // not at the first heartbeat that fails to go out (up to two heartbeats later).
                for (auto left = heartbeat;;) {
                    const auto step = std::min(left, std::chrono::seconds(1));
                    fresh = broadcaster_.next(sub->seen, state, step, stopped);
                    left -= step;
                    if (fresh || stopped || left.count() <= 0) break;
                    if (peerGone(fd)) return false;
                }
                // A stream lives no longer than its login: once the session has been logged out or
                // has run out, it ends instead of sending the next state or heartbeat.
                if (stopped || !api_.authorised(r)) return false;
                // The heartbeat is an event, not a comment: a page sees it and so knows the stream is alive.
                const std::string chunk =
                    fresh ? "data: " + state + "\n\n" : std::string("event: beat\ndata: still here\n\n");
                return sink.write(chunk.data(), chunk.size());
            });
    }

    // Every accepted connection starts here: the access policy decides before any byte is read or
    // written, then requests are served on it until it closes, goes idle or the server stops.
    bool process_and_close_socket(socket_t sock) override {
        if (turnedAway) {
            net::sys::closeSocket(sock);
            return false;
        }
        int peerPort = 0;
        const std::string address = addressOf(sock, true, peerPort);
        // Monitoring on this machine always reaches the health check, whatever --allow says; it
        // reaches nothing else.
        const sockaddr_storage peer = peerAddress(sock);
        served.healthOnly =
            loopbackPeer(address) && !net::AccessPolicy::instance().allows(reinterpret_cast<const sockaddr*>(&peer));
        if (served.healthOnly)
            net::setKeepAlive(sock);
        else if (!net::admitAccepted(sock, &refused_))
            return false;
        if (!takeAddressSlot(address)) {
            net::sys::closeSocket(sock);
            return false;
        }
        struct Slot {
            Impl& impl;
            const std::string& address;
            ~Slot() { impl.giveAddressSlot(address); }
        } slot{*this, address};
        // Each response and each pushed state goes out at once: without this the second small
        // write of a response waits for the client's delayed acknowledgement (tens of ms).
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        served.socket = sock;
        SocketStream stream(sock, static_cast<int>(read_timeout_sec_ * 1000),
                            static_cast<int>(write_timeout_sec_ * 1000));
        bool ok = false;
        for (size_t count = keep_alive_max_count_; count > 0 && waitForRequest(stream); --count) {
            stream.beginRequest(maxRequestBytes, std::chrono::milliseconds(options_.requestMillis));
            bool closed = false;
            served.endAfterAnswer = false;
            ok = process_request(stream, count == 1, closed, nullptr);
            if (!ok || closed || stream.readFailed() || served.endAfterAnswer) break;
        }
        net::sys::shutdownBoth(sock);
        net::sys::closeSocket(sock);
        return ok;
    }

    // Every connection holds a worker while it waits for its next request: one address may hold
    // only a share of them, so that a client opening connections without end (logged in or not)
    // leaves the page to everyone else. Past the share its connections are closed at once.
    bool takeAddressSlot(const std::string& address) {
        std::lock_guard<std::mutex> lock(addressMutex_);
        Held& held = perAddress_[address];
        if (held.open < options_.maxPerAddress) {
            ++held.open;
            ++connections_;
            return true;
        }
        // Said once a minute at most while the address keeps trying.
        const auto now = std::chrono::steady_clock::now();
        if (held.saidAt == std::chrono::steady_clock::time_point{} || now - held.saidAt >= std::chrono::minutes(1)) {
            held.saidAt = now;
            console_("Web: " + std::to_string(options_.maxPerAddress) + " connections from " + address +
                     ", the most one address may hold; closing more until one ends");
        }
        return false;
    }

    void giveAddressSlot(const std::string& address) {
        std::lock_guard<std::mutex> lock(addressMutex_);
        const auto it = perAddress_.find(address);
        if (it == perAddress_.end()) return;
        --connections_;
        if (--it->second.open == 0) perAddress_.erase(it);
    }

    // Waits for the next request on a kept-alive connection, in short steps so that stopping the
    // server ends idle connections at once.
    bool waitForRequest(SocketStream& stream) {
        if (stream.buffered()) return true;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
            const int rc = pollFor(stream.socket(), POLLIN, 100);
            if (rc < 0) return false;
            if (rc > 0) return true;
        }
        return false;
    }

    struct Held {
        size_t open = 0;
        std::chrono::steady_clock::time_point saidAt{};  // when a refusal was last put on the console
    };
    std::mutex addressMutex_;
    std::map<std::string, Held> perAddress_;  // addresses with open connections only

    // The web face's own monitoring counts.
    std::atomic<std::int64_t> connections_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::array<std::atomic<std::uint64_t>, 5> answered_{};  // by status class

    std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stopping_ = false;
    std::thread refresher_;
    std::thread listener_;
};

WebServer::WebServer(Backend& backend, Api::Console console, Options options)
    : impl_(std::make_unique<Impl>(backend, std::move(console), std::move(options))) {}

WebServer::~WebServer() = default;

bool WebServer::start(std::string& error) { return impl_->begin(error); }
void WebServer::stop() { impl_->shutdown(); }
int WebServer::port() const { return impl_->port_; }
void WebServer::changed() { impl_->changed(); }
size_t WebServer::subscribers() const { return impl_->broadcaster_.subscribers(); }
Api& WebServer::api() { return impl_->api_; }

}  // namespace web
