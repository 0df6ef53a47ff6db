// The announcements as a part of the program (see app/Parts.h), through the Avahi daemon's client
// library. The library is loaded only when there is something to announce, so a server without
// announcements maps neither it nor the D-Bus library it brings.
//
// Everything Avahi calls back runs on its poll thread ("announce") with the poll's lock held; the
// other threads take that lock before touching the client or the group. The client is made with
// AVAHI_CLIENT_NO_FAIL: it waits for a daemon that is not there yet and follows one that restarts,
// and each time the daemon is (back) up the services are added again.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "announce/Announcement.h"
#include "app/KIVO.h"
#include "app/Parts.h"
#include "net/Access.h"
#include "platform/ThreadName.h"

namespace parts {

namespace {

// The calls of the two libraries in use, as their headers declare them.
struct Avahi {
    decltype(&avahi_threaded_poll_new) pollNew = nullptr;
    decltype(&avahi_threaded_poll_get) pollGet = nullptr;
    decltype(&avahi_threaded_poll_start) pollStart = nullptr;
    decltype(&avahi_threaded_poll_lock) pollLock = nullptr;
    decltype(&avahi_threaded_poll_unlock) pollUnlock = nullptr;
    decltype(&avahi_client_new) clientNew = nullptr;
    decltype(&avahi_client_free) clientFree = nullptr;
    decltype(&avahi_client_errno) clientErrno = nullptr;
    decltype(&avahi_strerror) strerror = nullptr;
    decltype(&avahi_entry_group_new) groupNew = nullptr;
    decltype(&avahi_entry_group_free) groupFree = nullptr;
    decltype(&avahi_entry_group_reset) groupReset = nullptr;
    decltype(&avahi_entry_group_commit) groupCommit = nullptr;
    decltype(&avahi_entry_group_add_service_strlst) addService = nullptr;
    decltype(&avahi_string_list_new_from_array) listNew = nullptr;
    decltype(&avahi_string_list_free) listFree = nullptr;
    decltype(&avahi_alternative_service_name) alternative = nullptr;
    decltype(&avahi_free) free = nullptr;
};

constexpr const char* kClientLibrary = "libavahi-client.so.3";
// Between attempts to reach a daemon that cannot be reached.
constexpr std::chrono::seconds kRetry{10};

// Loaded on first use and never unloaded; the reason in `why` when it cannot be.
bool load(Avahi& a, std::string& why) {
    void* client = ::dlopen(kClientLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!client) {
        const char* error = ::dlerror();
        why = error ? error : "cannot load it";
        return false;
    }
    // The poll, the strings and the names are the common library's, which the client library brings.
    bool all = true;
    const auto find = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(client, name));
        if (!call) {
            all = false;
            why = std::string(name) + " missing";
        }
    };
    find(a.pollNew, "avahi_threaded_poll_new");
    find(a.pollGet, "avahi_threaded_poll_get");
    find(a.pollStart, "avahi_threaded_poll_start");
    find(a.pollLock, "avahi_threaded_poll_lock");
    find(a.pollUnlock, "avahi_threaded_poll_unlock");
    find(a.clientNew, "avahi_client_new");
    find(a.clientFree, "avahi_client_free");
    find(a.clientErrno, "avahi_client_errno");
    find(a.strerror, "avahi_strerror");
    find(a.groupNew, "avahi_entry_group_new");
    find(a.groupFree, "avahi_entry_group_free");
    find(a.groupReset, "avahi_entry_group_reset");
    find(a.groupCommit, "avahi_entry_group_commit");
    find(a.addService, "avahi_entry_group_add_service_strlst");
    find(a.listNew, "avahi_string_list_new_from_array");
    find(a.listFree, "avahi_string_list_free");
    find(a.alternative, "avahi_alternative_service_name");
    find(a.free, "avahi_free");
    return all;
}

// Where the faces are announced: on every interface, or with --listen on the one that carries the
// address. `off` names why they are not announced at all (a loopback address, which no one else on
// the network reaches).
struct Where {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
    std::string off;
};

bool sameAddress(const sockaddr* a, const sockaddr_storage& b) {
    if (a == nullptr || a->sa_family != b.ss_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
    return a->sa_family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                                                          &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr);
}

Where whereListening() {
    const std::string listen = net::AccessPolicy::instance().listenAddress();
    const auto address = listen.empty() ? std::nullopt : net::parseAddress(listen);
    if (!address) return {};
    Where where;
    if (address->ss_family == AF_INET) {
        const in_addr_t v4 = ntohl(reinterpret_cast<const sockaddr_in*>(&*address)->sin_addr.s_addr);
        if (v4 == INADDR_ANY) return {};
        if ((v4 >> 24) == 127) where.off = "the faces listen on " + listen + " only";
        where.protocol = AVAHI_PROTO_INET;
    } else {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&*address)->sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return {};
        if (IN6_IS_ADDR_LOOPBACK(&v6)) where.off = "the faces listen on " + listen + " only";
        where.protocol = AVAHI_PROTO_INET6;
    }
    ifaddrs* list = nullptr;
    if (where.off.empty() && ::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (!sameAddress(i->ifa_addr, *address)) continue;
            where.interface = static_cast<AvahiIfIndex>(::if_nametoindex(i->ifa_name));
            if (where.interface == 0) where.interface = AVAHI_IF_UNSPEC;
            break;
        }
        ::freeifaddrs(list);
    }
    return where;
}

timeval after(std::chrono::milliseconds wait) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const long long usec = static_cast<long long>(now.tv_usec) + wait.count() * 1000LL;
    now.tv_sec += static_cast<time_t>(usec / 1000000);
    now.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return now;
}

class Announcer {
public:
    Announcer(Avahi avahi, announce::Faces faces, Where where)
        : a_(avahi),
          faces_(std::move(faces)),
          services_(announce::services(faces_)),
          where_(std::move(where)),
          name_(faces_.name) {}

    // Starts the poll thread with a client; false when the poll cannot be made.
    bool start() {
        poll_ = a_.pollNew();
        if (!poll_) return false;
        const AvahiPoll* api = a_.pollGet(poll_);
        // The first thing the poll thread does is take its name.
        const timeval now = after(std::chrono::milliseconds(0));
        api->timeout_new(api, &now, [](AvahiTimeout*, void*) { platform::nameThisThread("announce"); }, nullptr);
        connect();
        return a_.pollStart(poll_) == 0;
    }

    // Takes the services off the network, waiting at most `limit` for the daemon.
    void withdraw(std::chrono::milliseconds limit) {
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        // On its own thread: a daemon that does not answer holds up the stop only until `limit`.
        platform::namedThread("announce-stop", [this, done] {
            a_.pollLock(poll_);
            stopped_ = true;
            // Freeing the group withdraws its services; the client's connection ends with the process.
            dropGroup();
            a_.pollUnlock(poll_);
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(done->mutex);
        done->cv.wait_for(lock, limit, [&] { return done->done; });
    }

private:
    // Poll lock held (or the poll thread not running yet) from here on.
    void connect() {
        int error = 0;
        client_ = a_.clientNew(a_.pollGet(poll_), AVAHI_CLIENT_NO_FAIL, &Announcer::onClient, this, &error);
        if (client_) return;
        // No system bus: tried again now and then, as the bus may come later.
        sayNoDaemon();
        retryLater(kRetry);
    }

    void retryLater(std::chrono::seconds wait) {
        const AvahiPoll* api = a_.pollGet(poll_);
        const timeval at = after(wait);
        api->timeout_new(
            api, &at,
            [](AvahiTimeout* t, void* self) {
                auto* me = static_cast<Announcer*>(self);
                me->a_.pollGet(me->poll_)->timeout_free(t);
                if (me->stopped_) return;
                if (me->client_) me->a_.clientFree(me->client_);
                me->client_ = nullptr;
                me->connect();
            },
            this);
    }

    void sayNoDaemon() {
        if (!saidNoDaemon_) KIVO::OutLine(announce::noDaemonLine);
        saidNoDaemon_ = true;
    }

    static void onClient(AvahiClient* client, AvahiClientState state, void* self) {
        auto* me = static_cast<Announcer*>(self);
        if (me->stopped_) return;
        me->client_ = client;  // the first call comes before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                me->saidNoDaemon_ = false;
                if (!me->group_) me->addServices();
                break;
            case AVAHI_CLIENT_CONNECTING:
                // No daemon (yet): the services are added once it is up.
                me->dropGroup();
                if (!me->announced_) me->sayNoDaemon();
                me->announced_ = false;
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host's own name is being settled: the services follow once it is.
                me->dropGroup();
                break;
            case AVAHI_CLIENT_FAILURE: {
                // The daemon has gone (stopped, restarting): a new client waits for it to be back.
                // Anything else is tried again now and then.
                me->dropGroup();
                const int error = me->a_.clientErrno(client);
                const bool gone = error == AVAHI_ERR_DISCONNECTED;
                if (gone && me->announced_) {
                    KIVO::OutLine("Announcements: the Avahi daemon has gone; announced again once it is back");
                    me->saidNoDaemon_ = true;  // what the waiting client would say next
                }
                else if (!gone)
                    KIVO::OutLine(std::string("Announcements off: ") + me->a_.strerror(error) + "; trying again in " +
                                  std::to_string(kRetry.count()) + " s");
                me->announced_ = false;
                me->retryLater(gone ? std::chrono::seconds(0) : kRetry);
                break;
            }
        }
    }

    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<Announcer*>(self);
        if (me->stopped_ || group != me->group_) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                me->announced_ = true;
                KIVO::OutLine(announce::announcedLine(me->faces_, me->faces_.name, me->name_));
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host has the name: Avahi's next one ("NAME #2"), said once it holds.
                me->rename();
                me->a_.groupReset(group);
                me->fillGroup();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                KIVO::OutLine(std::string("Announcements failed: ") +
                              me->a_.strerror(me->a_.clientErrno(me->client_)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    void rename() {
        char* next = a_.alternative(name_.c_str());
        if (next) name_ = next;
        a_.free(next);
    }

    void addServices() {
        group_ = a_.groupNew(client_, &Announcer::onGroup, this);
        if (!group_) {
            KIVO::OutLine(std::string("Announcements failed: ") + a_.strerror(a_.clientErrno(client_)));
            return;
        }
        fillGroup();
    }

    // Adds every service under the current name and commits; a name this daemon already has (another
    // server on this machine) moves on to the next name at once.
    void fillGroup() {
        for (int attempt = 0; attempt < 32; ++attempt) {
            int result = 0;
            for (const announce::Service& service : services_) {
                std::vector<const char*> txt;
                for (const std::string& entry : service.txt) txt.push_back(entry.c_str());
                AvahiStringList* list = a_.listNew(txt.data(), static_cast<int>(txt.size()));
                result = a_.addService(group_, where_.interface, where_.protocol, AvahiPublishFlags(0),
                                       name_.c_str(), service.type.c_str(), nullptr, nullptr,
                                       static_cast<uint16_t>(service.port), list);
                a_.listFree(list);
                if (result < 0) break;
            }
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                a_.groupReset(group_);
                continue;
            }
            if (result >= 0) result = a_.groupCommit(group_);
            if (result < 0) KIVO::OutLine(std::string("Announcements failed: ") + a_.strerror(result));
            return;
        }
        KIVO::OutLine("Announcements failed: no free name after \"" + name_ + "\"");
    }

    void dropGroup() {
        if (group_) a_.groupFree(group_);
        group_ = nullptr;
    }

    const Avahi a_;
    const announce::Faces faces_;
    const std::vector<announce::Service> services_;
    const Where where_;
    AvahiThreadedPoll* poll_ = nullptr;
    // Under the poll's lock.
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::string name_;  // the name announced: the friendly name, or Avahi's alternative to it
    bool announced_ = false;
    bool saidNoDaemon_ = false;
    bool stopped_ = false;
};

// Lives as long as the process; set once on the start-up thread, before anything reads it.
std::atomic<Announcer*> running{nullptr};

}  // namespace

std::string announcementsMissing() { return ""; }

void startAnnouncements(const std::string& name, const std::string& uniqueId, int routerPort, int httpPort) {
    announce::Faces faces{name, uniqueId, routerPort, httpPort};
    if (announce::services(faces).empty() || running.load()) return;
    Where where = whereListening();
    if (!where.off.empty()) {
        KIVO::OutLine("Announcements off: " + where.off);
        return;
    }
    Avahi avahi;
    std::string why;
    if (!load(avahi, why)) {
        KIVO::OutLine(std::string("Announcements off: cannot load ") + kClientLibrary + ": " + why +
                      " (install avahi-daemon)");
        return;
    }
    auto announcer = std::make_unique<Announcer>(avahi, std::move(faces), std::move(where));
    if (!announcer->start()) {
        KIVO::OutLine("Announcements off: cannot start their thread");
        return;
    }
    running = announcer.release();
}

void withdrawAnnouncements(std::chrono::milliseconds limit) {
    if (Announcer* announcer = running.load()) announcer->withdraw(limit);
}

}  // namespace parts
