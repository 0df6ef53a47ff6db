#pragma once
// The control hub: owns the serial output port, the window, the listening socket and the current
// client session; the driver's only path to the serial port and to the status line.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/LineState.h"
#include "app/LineRequest.h"
#include "app/LineTurn.h"
#include "app/Routing.h"
#include "app/SerialWatch.h"
#include "net/LoginLimiter.h"

class Device;
class LocalGUI;
class SerOutPort;
class ClientSocket;
namespace net {
class Listener;
}
namespace events {
class Stream;
class Subscription;
}

// Counts the running session threads of one hub and tells them when the hub goes away, so that a
// hub can wait for its sessions before it is freed. Shared by the hub and every session thread.
class SessionThreads {
public:
    void started();
    void ended();
    // Marks the hub as stopping and wakes every pause() in progress.
    void stop();
    bool stopping() const;
    // Sleeps for ms milliseconds, or less when the hub stops meanwhile.
    void pause(int ms);
    void waitAll();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    bool stopping_ = false;
};

class LocalCAM {
public:
    // The serial line's turn, held around each whole device command (both frames of a selection)
    // and taken by DelayT. Taken in the order asked for, so that no taker holds the line from the
    // others for more than one command at a time; recursive, as a monitor is: a driver may pause
    // (DelayT) while it holds it.
    static LineTurn critsect;
    // Takes critsect; a thread that must wait for it first calls `notice` (when given) and hands on
    // the console lines its command holds, so a line held up (writes waiting out their time-out)
    // silences no other thread. With `by`: false, and no place kept in the queue, when the turn has
    // not come by then.
    static bool takeLine(std::unique_lock<LineTurn>& lock,
                         std::optional<std::chrono::steady_clock::time_point> by = std::nullopt,
                         const std::function<void()>& notice = {});
    static std::atomic<Device*> cam;
    // Set by exitNow(): nothing more goes on the line (checked under critsect).
    static std::atomic<bool> lineClosed;

    // Builds the serial output port; tests replace it with a recording double.
    using SerOutPortFactory = std::function<std::unique_ptr<SerOutPort>(
        const std::string& comport, const std::string& devtype, int rate, int dbits, int sbits,
        const std::string& parity, const std::string& handshake)>;
    static SerOutPortFactory serOutPortFactory;

    LocalCAM(const std::string& comport, const std::string& devtype, int port, int rate, int dbits,
             int sbits, const std::string& parity, const std::string& handshake);
    // The running program never frees its hub. Freeing one (tests) closes the listening socket and
    // the current session and waits for the session threads to end.
    virtual ~LocalCAM();
    LocalCAM(const LocalCAM&) = delete;
    LocalCAM& operator=(const LocalCAM&) = delete;

    virtual void ShowStat(const std::string& text);
    virtual bool OpenServerSocket(int port);
    virtual bool CommandB0(const std::vector<uint8_t>& bytes);
    virtual void CommandB4(const std::string& text);
    // CommandB4's look-up alone: the address of the host `text` names (this machine's when empty)
    // in the window, or "Unknown Host Can't Get IP"; no word about the password.
    virtual void LookUpHost(const std::string& text);
    virtual void CommandB5();
    virtual void CommandB6();
    virtual void DelayT(int ms);

    // Carries out a face's request on the calling thread: the frames go out under critsect, in its
    // turn, with the usual pacing, so the call blocks for about 50 ms a frame. The status line
    // reports the outcome as for any selection.
    LineOutcome carryOut(const LineRequest& request);
    // The same on the hub's line thread, for a face whose thread serves sockets: `done` is called
    // there with the outcome (Busy at once, on the calling thread, when too many wait already).
    // Requests are carried out in the order they were handed in.
    using Done = std::function<void(const LineOutcome&)>;
    void submit(LineRequest request, Done done);
    static constexpr std::size_t maxSubmitted = 64;

    // A preset's frames as one request: both in one turn of the line, back to back (each with its
    // pacing pause), nothing sent when an output it names is locked by another client or the line
    // is down; `request` gives who asked, the requester and the deadline (its picks are the
    // preset's). BadIndex for a preset naming no output. Once written, the status line and the
    // console say "Preset 'Service' recalled (who)".
    LineOutcome Recall(const Preset& preset, LineRequest request);
    // Says that `preset`'s frames are on the line, as Recall does: for a face that hands a preset's
    // picks in through submit.
    void presetRecalled(const Preset& preset, const std::string& who);

    // The routing record: every frame written successfully through CommandB0 is recorded here.
    Routing& routing() const { return *routing_; }

    // Wrong line-protocol passwords per client address: past the limit each is answered late.
    net::LoginLimiter& logins() { return logins_; }

    // The serial line: a port is configured and open now, so commands are written to it (a stuck
    // line included: its next write that goes through ends `stuck`). It goes down when its device
    // goes away and comes back by itself when the device does (see SerialWatch).
    bool serialUp() const;
    // The line as every face shows it: up, stuck (open, takes no bytes) or down; down without a
    // port (COM0).
    LineState::State serialState() const;
    // Whether the selector is there as far as anyone can tell: the line is up (not stuck, not down).
    bool devicePresent() const { return serialState() == LineState::State::Up; }
    // When the line's state last changed (the hub's construction before any change).
    SerialWatch::Clock::time_point serialSince() const;
    // Returns once the serial lock is free, or once a write under it has ended since the call: a
    // line that takes no bytes keeps the lock busy with writes that each end at their time-out,
    // which is slow but no hang. (The service manager's watchdog asks this.)
    void waitForLineTurn() const;
    // Shows the ready line; in the window, a configured line that is not up follows it, so that the
    // status field does not end on "Ready" while the device is missing (its return is shown too).
    void ShowReady(const std::string& readyLine);
    // The hub's one stream of changes (app/Events.h): routing, labels, locks and presets, the serial line (up, stuck, down),
    // the line-protocol client, the status line. Every face follows it.
    events::Stream& events() const { return *events_; }
    // Start-up's own selection is over. The routing of its frames that a missing device refused is
    // put on the line when the device appears; frames refused after this call are never sent later.
    void endStartUp();

    static void OutLine(const std::string& text);
    // Ends the process with `status` at once, without unwinding (sessions may still be running
    // threads): no further frame goes on the line, the state file gets the last change (status 1
    // and a console line when it cannot), the serial line is given up, the console is flushed, and
    // `lastWords` (if any) goes to standard error after it (not when the console is stuck: standard
    // error may be the same pipe).
    // First of all, exitNow runs beforeExit when set (start-up sets it once, before any stop can
    // come): what must leave before the process does, bounded in time.
    [[noreturn]] static void exitNow(int status = 0, const std::string& lastWords = {});
    static inline std::atomic<void (*)()> beforeExit{nullptr};

    // Thread-safe accessors used by start-up, the window, the sessions and tests.
    bool serverSocketOpen() const;
    int listeningPort() const;   // the bound port, or -1 when no listening socket is open
    std::shared_ptr<ClientSocket> currentSession() const;
    LocalGUI& gui() const { return *localgui; }
    int noCOM() const { return NoCOM; }
    std::vector<uint8_t> serIn() const;

private:
    // The frames of the known routing, written once the port has opened again (critsect held).
    std::optional<std::string> restoreRouting();
    // How one command is written: its deadline and the notice of its first wait.
    struct Write {
        std::optional<std::chrono::steady_clock::time_point> by;
        const std::function<void()>* notice = nullptr;  // called once, then cleared
        const std::string* who = nullptr;                // who asked; null: the driver's road
        bool tooLate = false;                            // out: `by` had passed, nothing written
    };
    // Writes one command to the port; false when the write failed (critsect held).
    bool writeCommand(const std::vector<uint8_t>& bytes, Write& write);
    // CommandB0 with the request's write context.
    bool commandB0(const std::vector<uint8_t>& bytes, Write& write);
    void lineThreadLoop();

    std::unique_ptr<events::Stream> events_;    // built first, freed last
    std::unique_ptr<Routing> routing_;          // built next, freed before the stream
    mutable std::mutex sessionMutex_;          // guards connectthread
    std::shared_ptr<ClientSocket> connectthread;
    std::shared_ptr<net::Listener> ss;          // written once, in the constructor
    std::unique_ptr<LocalGUI> localgui;
    std::string devtype;
    std::unique_ptr<SerOutPort> sop;
    std::vector<uint8_t> SerIn;                 // guarded by critsect
    int NoCOM = 0;                              // written once in the constructor
    bool portWanted_ = true;                    // the configuration names a port (not COM0)
    std::unique_ptr<LineState> line_;           // built before watch_, freed after it
    std::unique_ptr<SerialWatch> watch_;        // built after sop, freed before it
    std::unique_ptr<events::Subscription> lineWords_;  // the status line's word on the line's changes
    std::atomic<bool> startingUp_{true};
    std::atomic<uint64_t> writesEnded_{0};  // every write to the port, done or failed
    std::array<int, Routing::outputs> startRouting_{};  // guarded by critsect; input per output, 0 = none
    std::shared_ptr<SessionThreads> threads_ = std::make_shared<SessionThreads>();
    net::LoginLimiter logins_;
    // The line thread and the requests handed to it (guarded by submitMutex_); started with the
    // first request.
    std::mutex submitMutex_;
    std::condition_variable submitWake_;
    std::deque<std::pair<LineRequest, Done>> submitted_;
    bool submitStopping_ = false;
    std::thread lineThread_;
};
