#include "router/RouterServer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/Counters.h"
#include "app/Events.h"
#include "net/Access.h"
#include "net/Net.h"
#include "net/Socket.h"
#include "platform/ThreadName.h"

namespace {

// The router face's clients as the metrics count them.
std::atomic<std::int64_t>& connected() {
    return monitor::counters().connected[static_cast<std::size_t>(monitor::Face::Router)];
}

}  // namespace

namespace router {

struct RouterServer::Client {
    Client(net::SocketHandle socket, std::string address, std::string hostAddress, Routing& record,
           Routing::ClientId clientId, const std::string& name, Session::Submit submitFn, Session::Present present)
        : fd(socket),
          peer(std::move(address)),
          host(std::move(hostAddress)),
          session(record, clientId, name, std::move(submitFn), "router " + peer, std::move(present)) {}
    ~Client() { net::sys::closeSocket(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const net::SocketHandle fd;
    const std::string peer;
    const std::string host;  // the peer's address without the port
    Session session;
    std::string queued;       // bytes the socket has not taken yet, from `sent` on
    std::size_t sent = 0;
};

namespace {
RouterServer::Options withPresence(RouterServer::Options options) {
    if (!options.present) options.present = options.lineUp;
    return options;
}
}  // namespace

RouterServer::RouterServer(Routing& record, Line line, Console console, Options options)
    : record_(record), line_(std::move(line)), console_(std::move(console)), options_(withPresence(std::move(options))) {}

RouterServer::~RouterServer() {
    // No more updates, then no more selections, then no more loop.
    observer_.reset();
    loop_.stop();
    if (thread_.joinable()) thread_.join();
    {
        // The request with the line calls back into this face when it is over.
        std::unique_lock<std::mutex> lock(lineMutex_);
        lineIdle_.wait(lock, [this] { return withLine_ == 0; });
    }
    for (const auto& [id, client] : clients_) record_.releaseAll(id);
    connected().fetch_sub(static_cast<std::int64_t>(clients_.size()), std::memory_order_relaxed);
    clients_.clear();
    if (listener_) listener_->close();
}

void RouterServer::start() { start(net::Listener::open(options_.port)); }

void RouterServer::start(std::unique_ptr<net::Listener> listener) {
    listener_ = std::move(listener);
    listenFd_ = listener_->fd();
    loop_.watch(listenFd_, net::EventLoop::Readable, [this](unsigned) { acceptClients(); });
    // Changes of the record and of the line reach the loop's thread as a task; the observer itself
    // never blocks. The panels hear at once when the selector is lost and when it is back.
    observer_ = record_.events().subscribe([this](const events::Event& e) {
        if (const auto* r = std::get_if<events::RoutingChanged>(&e))
            loop_.post([this, changes = r->changes, state = r->state] { broadcast(changes, state); });
        else if (std::holds_alternative<events::LineChanged>(e))
            loop_.post([this] { tellPresence(); });
    });
    presentSaid_ = !options_.present || options_.present();
    thread_ = platform::namedThread("router", [this] { loop_.run(); });
}

void RouterServer::tellPresence() {
    const bool present = !options_.present || options_.present();
    if (present == std::exchange(presentSaid_, present)) return;
    const Routing::State state = record_.state();
    sendToEach([&](Routing::ClientId id) {
        return present ? text::redump(state, id, options_.friendlyName)
                       : text::device(state, options_.friendlyName, false);
    });
}

int RouterServer::port() const { return listener_ ? listener_->port() : -1; }

void RouterServer::acceptClients() {
    // A bounded number per round, so that a flood of connections leaves the clients served.
    for (int n = 0; n < 64; ++n) {
        sockaddr_storage address{};
        const net::SocketHandle fd = net::sys::acceptClient(listenFd_, &address, true);
        if (fd == net::sys::kNoSocket) {
            const int error = net::sys::lastError();
            if (net::sys::isOutOfResources(error)) {
                // The waiting connection keeps the socket ready: accepting pauses until a client
                // leaves or a second has passed (the descriptors may be another part's, given back).
                if (!acceptShort_)
                    console_("Router protocol: cannot accept a client: " + net::sys::errorText(error) +
                             "; trying again each second");
                acceptShort_ = true;
                acceptPaused_ = true;
                loop_.setInterest(listenFd_, 0);
                loop_.after(std::chrono::seconds(1), [this] { resumeAccepting(); });
            }
            return;  // EAGAIN: none left; ECONNABORTED and the like: the client is gone already
        }
        if (std::exchange(acceptShort_, false)) console_("Router protocol: accepting clients again");
        if (net::refuseIfNotAllowed(fd, address)) {
            monitor::bump(monitor::counters().refused, monitor::Face::Router);
            continue;
        }
        if (clients_.size() >= options_.maxClients) {
            // Idle panels that need no login must not take every descriptor of the process (the line
            // protocol's client, the state file).
            net::sys::closeSocket(fd);
            if (!std::exchange(full_, true))
                console_("Router protocol: " + std::to_string(options_.maxClients) +
                         " clients connected, the most served at once; refusing more until one leaves");
            continue;
        }
        full_ = false;
        // One host's idle connections must not take every place: the others' panels still get in.
        std::string host = net::addressText(reinterpret_cast<const sockaddr*>(&address));
        PerAddress& held = perAddress_[host];
        if (held.open >= options_.maxPerAddress) {
            net::sys::closeSocket(fd);
            const auto now = std::chrono::steady_clock::now();
            if (held.saidAt == std::chrono::steady_clock::time_point{} || now - held.saidAt >= std::chrono::minutes(1)) {
                held.saidAt = now;
                console_("Router protocol: " + std::to_string(options_.maxPerAddress) + " clients from " + host +
                         ", the most one address may have; refusing more until one leaves");
            }
            continue;
        }
        ++held.open;
        net::setKeepAlive(fd);
        // Each reply and update is one send, complete: none waits for the peer's acknowledgement of
        // the one before (up to 40 ms with a delayed ACK).
        net::sys::setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        const Routing::ClientId id = Routing::newClientId();
        record_.nameClient(id, host);  // who holds a lock, as the page shows it
        auto client = std::make_unique<Client>(fd, net::peerOf(fd), std::move(host), record_, id, options_.friendlyName,
                                               [this, id](const std::vector<Selection>& selections) {
                                                   const auto it = clients_.find(id);
                                                   return it != clients_.end() && submit(*it->second, selections);
                                               },
                                               options_.present);
        Client& c = *client;
        clients_.emplace(id, std::move(client));
        loop_.watch(fd, net::EventLoop::Readable, [this, id](unsigned ready) { onClientReady(id, ready); });
        console_("Router client " + c.peer + " connected");
        send(c, c.session.greeting());
    }
}

void RouterServer::onClientReady(Routing::ClientId id, unsigned ready) {
    const auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    if (ready & net::EventLoop::Writable) {
        flush(client);
        if (!clients_.count(id)) return;
    }
    if (ready & (net::EventLoop::Readable | net::EventLoop::Closed)) readFrom(client);
}

void RouterServer::readFrom(Client& client) {
    // One read per round keeps a client that sends without pause from holding up the others.
    char buffer[16384];
    const long n = net::sys::recvNoWait(client.fd, buffer, sizeof buffer);
    if (n == 0) {
        disconnect(client.session.id(), "");
        return;
    }
    if (n < 0) {
        const int error = net::sys::lastError();
        if (error == net::sys::kErrWouldBlock || error == net::sys::kErrInterrupted) return;
        disconnect(client.session.id(), " (" + net::sys::errorText(error) + ")");
        return;
    }
    std::string reply;
    const BlockReader::Status status = client.session.receive(std::string_view(buffer, static_cast<size_t>(n)), reply);
    const Routing::ClientId id = client.session.id();
    if (!reply.empty()) send(client, reply);
    if (status == BlockReader::Status::LineTooLong)
        disconnect(id, ": line longer than " + std::to_string(BlockReader::maxLine) + " bytes");
    else if (status == BlockReader::Status::BlockTooLong)
        disconnect(id, ": block longer than " + std::to_string(BlockReader::maxBlock) + " bytes");
}

void RouterServer::send(Client& client, std::string_view text) {
    if (client.queued.size() - client.sent + text.size() > options_.maxQueued) {
        disconnect(client.session.id(), ": dropped, it does not read (over " + std::to_string(options_.maxQueued) +
                                            " bytes waiting)");
        return;
    }
    client.queued.append(text);
    flush(client);
}

void RouterServer::flush(Client& client) {
    while (client.sent < client.queued.size()) {
        const long n = net::sys::sendNoWait(client.fd, client.queued.data() + client.sent,
                                            client.queued.size() - client.sent);
        if (n > 0) {
            client.sent += static_cast<size_t>(n);
            continue;
        }
        const int error = n < 0 ? net::sys::lastError() : 0;
        if (n < 0 && error == net::sys::kErrWouldBlock) break;
        if (n < 0 && error == net::sys::kErrInterrupted) continue;
        disconnect(client.session.id(), " (" + net::sys::errorText(error) + ")");
        return;
    }
    if (client.sent == client.queued.size()) {
        client.queued.clear();
        client.sent = 0;
    } else if (client.sent > 65536) {
        client.queued.erase(0, client.sent);
        client.sent = 0;
    }
    loop_.setInterest(client.fd, net::EventLoop::Readable | (client.queued.empty() ? 0 : net::EventLoop::Writable));
}

void RouterServer::disconnect(Routing::ClientId id, const std::string& why) {
    const auto it = clients_.find(id);
    if (it == clients_.end()) return;
    loop_.unwatch(it->second->fd);
    console_("Router client " + it->second->peer + " disconnected" + why);
    if (const auto held = perAddress_.find(it->second->host); held != perAddress_.end() && --held->second.open == 0)
        perAddress_.erase(held);
    clients_.erase(it);  // closes the socket
    connected().fetch_sub(1, std::memory_order_relaxed);
    record_.releaseAll(id);
    resumeAccepting();
}

void RouterServer::resumeAccepting() {
    if (!std::exchange(acceptPaused_, false)) return;
    loop_.setInterest(listenFd_, net::EventLoop::Readable);
}

bool RouterServer::submit(Client& client, const std::vector<Selection>& selections) {
    if (options_.lineUp && !options_.lineUp()) return false;
    // What waits is bounded by the outputs: a selection for an output that has one waiting takes its
    // place (that one, already answered, would be overtaken on the line at once).
    for (const Selection& s : selections) {
        std::optional<Waiting>& slot = waiting_[static_cast<std::size_t>(s.output - 1)];
        const std::size_t replaced = slot ? slot->replaced + 1 : 0;
        slot = Waiting{s.input, client.peer, ++asked_, replaced};
    }
    pump();
    return true;
}

void RouterServer::pump() {
    if (onLine_) return;
    // The oldest waiting selection goes, with its client's other waiting ones: one request, one
    // name in the console record.
    std::size_t first = waiting_.size();
    for (std::size_t o = 0; o < waiting_.size(); ++o)
        if (waiting_[o] && (first == waiting_.size() || waiting_[o]->order < waiting_[first]->order)) first = o;
    if (first == waiting_.size()) return;
    const std::string peer = waiting_[first]->peer;
    std::vector<std::pair<std::uint64_t, Selection>> picked;
    for (std::size_t o = 0; o < waiting_.size(); ++o) {
        if (!waiting_[o] || waiting_[o]->peer != peer) continue;
        const Waiting w = *std::exchange(waiting_[o], std::nullopt);
        const int output = static_cast<int>(o) + 1;
        if (w.replaced > 0) monitor::counters().superseded.fetch_add(w.replaced, std::memory_order_relaxed);
        if (w.replaced > 0)
            console_("Router protocol: " + std::to_string(w.replaced) + " waiting selection" +
                     (w.replaced == 1 ? "" : "s") + " of output " + std::to_string(output) +
                     " superseded by a later one; input " + std::to_string(w.input) + " from " + peer +
                     " goes out");
        picked.emplace_back(w.order, Selection{output, w.input});
    }
    std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Selection> selections;
    for (const auto& [order, s] : picked) selections.push_back(s);
    onLine_ = true;
    {
        std::lock_guard<std::mutex> lock(lineMutex_);
        ++withLine_;
    }
    line_(std::move(selections), "router " + peer, [this] {
        // Posted before the count drops: the face is still there to take it.
        loop_.post([this] {
            onLine_ = false;
            pump();
        });
        std::lock_guard<std::mutex> lock(lineMutex_);
        --withLine_;
        lineIdle_.notify_all();
    });
}

void RouterServer::broadcast(const std::vector<Routing::Change>& changes, const Routing::State& state) {
    sendToEach([&](Routing::ClientId id) { return text::update(changes, state, id); });
}

void RouterServer::sendToEach(const std::function<std::string(Routing::ClientId)>& textFor) {
    std::vector<Routing::ClientId> ids;
    for (const auto& [id, client] : clients_) ids.push_back(id);
    for (const Routing::ClientId id : ids) {
        const auto it = clients_.find(id);  // an earlier send may have dropped it
        if (it == clients_.end()) continue;
        const std::string text = textFor(id);
        if (!text.empty()) send(*it->second, text);
    }
}

}  // namespace router
