#pragma once
// The router-protocol face on a TCP port: any number of clients served by one event loop on one
// thread, the selections they ask for handed to the line as requests that complete on their own
// (the hub paces each frame, which must never hold up the clients), and every change of the routing
// record sent to every client.
//
// A routing block is answered at once (ACK when taken, NAK when it cannot be: the line is down, a
// bad index, a lock); its selections then wait for the line, at most one per output: a later request
// for an output that still has one waiting, from any client, takes its place, so a burst of any
// length ends with its last selection of each output on the line and the earlier one, already
// answered, never goes out after it. One console line per burst says so.
//
// A client that does not read is dropped once its unsent output passes a bound; a client's locks are
// released when it goes. Connects, disconnects and drops are console lines with the peer's address.
#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Events.h"
#include "app/Routing.h"
#include "net/EventLoop.h"
#include "router/RouterProtocol.h"

namespace net {
class Listener;
}

namespace router {

class RouterServer {
public:
    // Hands the selections of one request to the line (1-based outputs and inputs, written together
    // in this order) for `who` (the console record's name: "router 127.0.0.1:51234"). Returns at
    // once; `done` is called, on any thread, once the request is over, written or not. Locks were
    // checked when the request was accepted: a lock taken since does not hold back a selection the
    // client already got ACK for.
    using Line = std::function<void(std::vector<Selection> selections, const std::string& who,
                                    std::function<void()> done)>;
    using Console = std::function<void(const std::string&)>;

    struct Options {
        int port = 9990;                           // 0: any free port (tests)
        std::string friendlyName = "KIVO16";
        std::size_t maxClients = 512;              // connected at once; more are closed as they come
        std::size_t maxPerAddress = 32;            // of those from one address
        std::size_t maxQueued = 256 * 1024;        // unsent bytes past which a client is dropped
        // False while the serial line is known to be down (or there is none): routing requests get
        // NAK then, since nothing would reach the selector. Empty: always up.
        std::function<bool()> lineUp;
        // Whether the device block says "Device present: true". Narrower than lineUp: a line that is
        // open but takes no bytes is not present, yet its requests are still tried, since the next
        // write that goes through is what brings it back. Empty: as lineUp.
        std::function<bool()> present;
    };

    RouterServer(Routing& record, Line line, Console console, Options options);
    ~RouterServer();  // waits for the request on the line, stops serving and closes every connection
    RouterServer(const RouterServer&) = delete;
    RouterServer& operator=(const RouterServer&) = delete;

    // Opens the port and starts the thread. Throws net::NetError when the port cannot be had.
    void start();
    // Starts the threads on a port opened before (options.port is not used then).
    void start(std::unique_ptr<net::Listener> listener);
    int port() const;

private:
    struct Client;
    // A selection waiting for the line.
    struct Waiting {
        int input = 0;
        std::string peer;
        std::uint64_t order = 0;   // when it was asked for
        std::size_t replaced = 0;  // earlier selections of the output it took the place of
    };

    // On the loop's thread.
    void acceptClients();
    void onClientReady(Routing::ClientId id, unsigned ready);
    void readFrom(Client& client);
    void send(Client& client, std::string_view text);
    void flush(Client& client);
    void disconnect(Routing::ClientId id, const std::string& why);
    void resumeAccepting();
    bool submit(Client& client, const std::vector<Selection>& selections);
    void broadcast(const std::vector<Routing::Change>& changes, const Routing::State& state);
    // Hands the oldest waiting selection (with the others of its client) to the line when it is free.
    void pump();
    // present may have changed its answer (the line's state changed on the stream): once it has,
    // every client is told, with the device block when the selector is lost and the whole state
    // again when it is back.
    void tellPresence();
    // Sends each client its own text (none when empty).
    void sendToEach(const std::function<std::string(Routing::ClientId)>& textFor);

    Routing& record_;
    const Line line_;
    const Console console_;
    const Options options_;

    std::unique_ptr<net::Listener> listener_;
    net::SocketHandle listenFd_{};
    net::EventLoop loop_;
    events::Subscription observer_;  // the record's changes, on the hub's stream

    // Only on the thread that serves the loop.
    std::map<Routing::ClientId, std::unique_ptr<Client>> clients_;
    bool acceptPaused_ = false;  // out of descriptors: accepting waits for a client to leave, or a second
    bool acceptShort_ = false;   // accepting has failed for want of descriptors since the last success
    bool full_ = false;          // maxClients were connected when the last one came: said once
    struct PerAddress {
        std::size_t open = 0;
        std::chrono::steady_clock::time_point saidAt{};  // the last console line about its limit
    };
    std::map<std::string, PerAddress> perAddress_;  // clients connected, by address without port
    std::array<std::optional<Waiting>, Routing::outputs> waiting_;  // by output
    std::uint64_t asked_ = 0;   // selections asked for so far
    bool onLine_ = false;       // a request is with the line
    bool presentSaid_ = true;    // what the clients were last told of the selector's presence

    // Requests with the line, counted so that the face outlives them (guarded by lineMutex_).
    std::mutex lineMutex_;
    std::condition_variable lineIdle_;
    int withLine_ = 0;
    std::thread thread_;
};

}  // namespace router
