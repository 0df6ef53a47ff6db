#pragma once
// The routing record: what the selector shows, as far as anyone can know it. The selector never
// answers, so the record learns the routing only from frames the hub actually wrote to the line
// (FE 01 nn: output 1 shows input nn; FE 02 nn: output 2; nn = 1..16). It also keeps the input and
// output labels, the output locks of the router-protocol face and the presets, and saves labels,
// routing and presets in a small state file.
//
// Every change goes out as one event on the hub's stream (app/Events.h), with who asked for it. One
// console line per routing change says what changed and who asked; it is written by the thread that
// made the change. The state saver, a thread of the record's own, follows the stream like every
// other part and writes the state file, at most once a second.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Presets.h"

namespace events {
class Stream;
class Subscription;
}

class Routing {
public:
    static constexpr int inputs = 16;
    static constexpr int outputs = 2;
    static constexpr size_t maxLabelLength = 40;

    // Identifies a holder of output locks (a router-protocol client); 0 is nobody.
    using ClientId = std::uint64_t;

    struct State {
        std::array<int, outputs> input{};  // index 0 = output 1; 1..16, 0 while unknown
        std::array<std::string, inputs> inputLabels;
        std::array<std::string, outputs> outputLabels;
        std::array<ClientId, outputs> lockOwner{};  // 0 = unlocked
        std::string uniqueId;  // 12 upper-case hex digits, generated once and kept in the state file
        PresetList presets;
    };

    enum class Kind { Route, InputLabel, OutputLabel, Lock, Presets };
    struct Change {
        Kind kind;
        int index;  // 1-based: the output (Route, OutputLabel, Lock) or the input (InputLabel); 0 for Presets
        friend bool operator==(const Change&, const Change&) = default;
    };

    // Names who asks for the frames written on this thread while the scope lives, for the console
    // record, where the change itself does not say: the driver's road ("window", "client 192.0.2.4",
    // "start-up"), whose calls are the specified ones and carry no name. The faces name who asked in
    // their requests ("router 127.0.0.1:51234", "web 1.2.3.4").
    class Source {
    public:
        explicit Source(std::string name);
        ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;
        static std::string current();  // "unknown" outside any scope

    private:
        std::string name_;
        const std::string* previous_;  // the enclosing scope's name, null outside any
    };

    // statePath empty: nothing is loaded or saved (tests). Loads the file at once: a missing file
    // gives the defaults; an unreadable or corrupt one gives the defaults and one console line.
    // Changes go to `stream` (the hub's), which must outlive the record; without one the record
    // has a stream of its own (tests).
    explicit Routing(std::string statePath = {}, events::Stream* stream = nullptr);
    ~Routing();  // saves what the stream has delivered, stops the saver
    Routing(const Routing&) = delete;
    Routing& operator=(const Routing&) = delete;

    // Where the record's changes go out (routing events, one per change).
    events::Stream& events() const { return *stream_; }

    State state() const;
    std::optional<int> route(int output) const;  // 1..16, nullopt while unknown
    // Who asked for output's current input (a Source name: "router 192.0.2.5:51234", "web 1.2.3.4"),
    // "" while it is not known from this run.
    std::string routedBy(int output) const;

    // Decodes the frames in bytes, which were just written to the line, and records each one
    // (a failed write must not be reported here). Bytes that are not a frame change nothing. The
    // line is one stream, as the selector reads it: a frame cut across two writes (raw lines "0xFE01"
    // then "0x05") counts once its last byte is written, and FE always starts a new frame.
    // `who` asked for them, for the console record (empty: the innermost Source scope's name).
    void noteWritten(const std::vector<uint8_t>& bytes, const std::string& who = {});
    // The line was closed and opened again: an unfinished frame from before is forgotten.
    void lineReopened();

    // Labels: 1 to 40 characters of UTF-8 text without control characters (app/LabelText.h); false
    // (nothing changes) otherwise.
    static bool validLabel(const std::string& label);
    // `who` asked, for the console record (empty: the innermost Source scope's name).
    bool setInputLabel(int input, const std::string& label, const std::string& who = {});
    bool setOutputLabel(int output, const std::string& label, const std::string& who = {});

    // Presets (see PresetList for the rules): each change is one event and one console line
    // ("Preset 'Service' saved (web 192.0.2.7)"). Stopping once saveNow() was called. `who` as
    // for the labels.
    PresetList::Result addPreset(const Preset& preset, const std::string& who = {});
    PresetList::Result replacePreset(const std::string& name, const Preset& preset, const std::string& who = {});
    PresetList::Result removePreset(const std::string& name, const std::string& who = {});
    std::optional<Preset> preset(const std::string& name) const;

    // Locks: false when another client holds the lock (lock, unlock) or the output is out of range.
    bool lock(int output, ClientId who);
    bool unlock(int output, ClientId who);
    // Frees output's lock whoever holds it, for `by` (as `who` for the labels); returns who held it
    // (0: nobody).
    ClientId forceUnlock(int output, const std::string& by = {});
    void releaseAll(ClientId who);  // a client went away: its locks and its name are forgotten
    // The name faces show for a lock holder (a panel's address), kept until releaseAll(who);
    // clientName is "" for a holder never named.
    void nameClient(ClientId who, std::string name);
    std::string clientName(ClientId who) const;
    // True when someone other than who holds output's lock.
    bool lockedByOther(int output, ClientId who) const;
    static ClientId newClientId();

    // Waits until every change so far has reached every observer of the stream and the state file, or the file's
    // save has failed (it is tried again each second) (tests, exit).
    void flush();
    // Saves at once what the state file does not have yet, without waiting for the saver's interval,
    // and returns once that save is done or has failed, or after `limit` (a disk that hangs must not
    // hold up the exit): for a process about to end without unwinding. True when the file has
    // everything (or nothing is kept). Label changes are refused from then on: they would be lost.
    bool saveNow(std::chrono::milliseconds limit);

    // The state file's text form (pure; for tests and the fuzzer). parse returns nullopt for a file
    // that is not a state file; unknown keys are skipped, bad values keep their defaults (their keys
    // are added to `refused` when given). Lines may end in CR LF (a file edited on Windows).
    static std::string format(const State& state);
    static std::optional<State> parse(const std::string& text, std::vector<std::string>* refused = nullptr);
    static State defaults();

private:
    struct Event {
        std::vector<Change> changes;
    };
    bool setLabel(Kind kind, int index, const std::string& label, const std::string& who);
    // Applies `change` to the presets and publishes it with `line` when it succeeds.
    PresetList::Result changePresets(const std::function<PresetList::Result(PresetList&)>& change,
                                     const std::function<std::string()>& line, const std::string& who);
    // When the stream's thread is woken: at once, or (the default) when the command being carried
    // out on this thread has its frames out (see CommandScope).
    enum class WakeAt { Now, CommandEnd };
    // Puts the event on the stream with the state right after it and the source of the change,
    // writes the console lines; releases the lock.
    // `who` names the source (empty: the innermost Source scope's name).
    void publish(std::unique_lock<std::mutex>& lock, Event event, std::vector<std::string> lines = {},
                 WakeAt when = WakeAt::CommandEnd, const std::string& who = {});
    // The saver's part of the stream: a change of labels, routing or presets puts the state file behind.
    void changed(const std::vector<Change>& changes);
    void saverLoop();
    // False: not written. One console line when saving starts failing (`failing`: the last save
    // failed too), not one per attempt; one when it works again.
    bool save(const State& state, bool failing);

    // Reads the state file at start; a file there that cannot be taken is set aside, not saved over.
    void load();

    std::unique_ptr<events::Stream> ownStream_;  // only without the hub's
    events::Stream* stream_;
    std::string statePath_;  // set before the threads start; empty: nothing is kept
    mutable std::mutex mutex_;  // guards state_, frameOutput_, clientNames_, routedBy_, the saver's flags and counters
    std::condition_variable saveWake_;  // the saver: the state file is behind
    std::condition_variable idle_;
    State state_;
    int frameOutput_ = -1;  // the written frame still unfinished: -1 none, 0 after FE, else its output
    std::map<ClientId, std::string> clientNames_;
    std::array<std::string, outputs> routedBy_;
    bool saving_ = false;  // the saver is writing the file
    bool dirty_ = false;  // the state file is behind the state
    bool saveBehind_ = false;  // the last save failed (tried again while the record lives)
    bool hurry_ = false;       // saveNow(): the next save goes without waiting for the interval
    bool closing_ = false;     // saveNow() was called: labels no longer change
    unsigned long snapshots_ = 0;  // states the saver has taken to write
    bool stopping_ = false;
    std::thread saver_;
    std::unique_ptr<events::Subscription> saverSubscription_;  // the saver's place on the stream; ended first
};
