#include "app/LocalCAM.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "app/ClientSocket.h"
#include "app/CommandScope.h"
#include "app/Counters.h"
#include "app/Events.h"
#include "app/KIVO.h"
#include "app/KIVO16.h"
#include "app/LocalGUI.h"
#include "app/Password.h"
#include "app/SerOutPort.h"
#include "app/ServiceNotify.h"
#include "net/Net.h"
#include "SerialIO/SerialPortLocal.h"
#include "platform/ThreadName.h"

LineTurn LocalCAM::critsect;
std::atomic<Device*> LocalCAM::cam{nullptr};
std::atomic<bool> LocalCAM::lineClosed{false};

LocalCAM::SerOutPortFactory LocalCAM::serOutPortFactory =
    [](const std::string& comport, const std::string& type, int rate, int dbits, int sbits,
       const std::string& parity, const std::string& handshake) {
        return std::make_unique<SerOutPort>(comport, type, rate, dbits, sbits, parity, handshake);
    };

void SessionThreads::started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
}

void SessionThreads::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    cv_.notify_all();
}

void SessionThreads::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
}

bool SessionThreads::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void SessionThreads::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void SessionThreads::waitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return running_ == 0; });
}

namespace {
// The driver keeps all its state in class-level values, so one object serves every hub the process
// builds. It is never freed: sessions and the window may use it until the process ends.
Device* theDriver() {
    static Device* const driver = new KIVO16;
    return driver;
}
// Calls the notice once: it is cleared by the first call.
void tell(const std::function<void()>*& notice) {
    if (const auto* once = std::exchange(notice, nullptr)) (*once)();
}

}  // namespace

LocalCAM::LocalCAM(const std::string& comport, const std::string& devtype_, int port, int rate,
                   int dbits, int sbits, const std::string& parity, const std::string& handshake)
    : events_(std::make_unique<events::Stream>(&KIVO::OutLine)),
      routing_(std::make_unique<Routing>(KIVO::statePath, events_.get())),
      devtype(devtype_),
      SerIn(64, 0) {
    portWanted_ = comport != "COM0";
    sop = serOutPortFactory(comport, devtype_, rate, dbits, sbits, parity, handshake);
    NoCOM = SerOutPort::NoCOM.load();
    const bool openNow = portWanted_ && NoCOM == 0;
    // Without a port (COM0) the line stays down and nothing goes on the stream about it.
    line_ = std::make_unique<LineState>(openNow ? LineState::State::Up : LineState::State::Down, sop->devicePath(),
                                        &KIVO::OutLine, portWanted_ ? events_.get() : nullptr);
    watch_ = std::make_unique<SerialWatch>(*sop, openNow, [this] { return restoreRouting(); }, std::chrono::seconds(1),
                                           line_.get());
    // The driver must be in place before the window is built: the window takes it from KIVO::cam.
    cam = theDriver();
    KIVO::cam = cam.load();
    localgui = std::make_unique<LocalGUI>(port, devtype_, events_.get());
    CommandB4("");
    if (KIVO::autoaccept) {
        const bool ok = OpenServerSocket(port);
        localgui->EnableConnect(ok);
    }
    localgui->setLocalname(KIVO::password.get());
    // The console says when the line goes and comes back; an operator at the window reads it on the
    // status line too, instead of the last selection as if all were well. A line that stops taking
    // bytes, and takes them again, is said there as well, and headless to the service manager (the
    // console has had its line already). A stuck line that goes away is "lost", not "taking bytes
    // again".
    lineWords_ = std::make_unique<events::Subscription>(events_->subscribe(
        [this, device = sop->devicePath(), was = line_->state()](const events::Event& e) mutable {
            const auto* line = std::get_if<events::LineChanged>(&e);
            if (!line) return;
            const LineState::State before = std::exchange(was, line->state);
            using S = LineState::State;
            std::string text;
            bool headlessToo = true;
            if (line->state == S::Stuck)
                text = " not taking bytes";
            else if (before == S::Stuck)
                text = line->state == S::Up ? " taking bytes again" : " lost";
            else if (line->state != before) {
                text = line->state == S::Up ? " back" : " lost";
                headlessToo = false;
            }
            if (text.empty()) return;
            if (!KIVO::headless.load())
                localgui->ShowStatus("Serial device " + device + text);
            else if (headlessToo)
                ServiceNotify::status("Serial device " + device + text);
        }));
    watch_->start();
}

LocalCAM::~LocalCAM() {
    lineWords_.reset();
    {
        std::lock_guard<std::mutex> lock(submitMutex_);
        submitStopping_ = true;
    }
    submitWake_.notify_all();
    if (lineThread_.joinable()) lineThread_.join();
    threads_->stop();
    if (ss) ss->close();
    if (auto session = currentSession()) session->Close(false);
    threads_->waitAll();
    std::lock_guard<std::mutex> lock(sessionMutex_);
    connectthread.reset();
}

void LocalCAM::ShowStat(const std::string& text) { localgui->ShowStatus(text); }

bool LocalCAM::OpenServerSocket(int port) {
    try {
        ss = net::Listener::open(port);
        ss->countRefusalsIn(&monitor::counters().refused[static_cast<std::size_t>(monitor::Face::Line)]);
        ShowStat("Server Socket Opened OK at Port " + std::to_string(port));
        return true;
    } catch (const net::NetError& e) {
        ShowStat("Can't Get ServerSocket at Port " + std::to_string(port));
        KIVO::OutLine("Line protocol not started: port " + std::to_string(port) + ": " + e.what());
        return false;
    }
}

bool LocalCAM::takeLine(std::unique_lock<LineTurn>& lock, std::optional<std::chrono::steady_clock::time_point> by,
                        const std::function<void()>& notice) {
    if (lock.try_lock()) return true;
    if (notice) notice();  // others hold the line, or wait for it before this thread
    KIVO::HandOnHeldLines();
    if (!by) {
        lock.lock();
        return true;
    }
    if (!lock.mutex()->lockBy(*by)) return false;
    // The turn was taken behind the unique_lock's back: it is handed to it.
    LineTurn* const turn = lock.release();
    lock = std::unique_lock<LineTurn>(*turn, std::adopt_lock);
    return true;
}

bool LocalCAM::CommandB0(const std::vector<uint8_t>& bytes) {
    Write write;
    return commandB0(bytes, write);
}

bool LocalCAM::commandB0(const std::vector<uint8_t>& bytes, Write& write) {
    // While the line is down a command is refused at once, never kept for later. Without a port
    // (COM0) the port accepts and drops every command.
    if (!portWanted_ || serialUp()) {
        // critsect keeps a command's bytes together on the line; a driver already holds it for a
        // whole selection (the lock is recursive).
        std::unique_lock<LineTurn> lock(critsect, std::defer_lock);
        takeLine(lock);
        if (writeCommand(bytes, write)) return true;
        if (write.tooLate) return false;
    } else if (startingUp_) {
        std::lock_guard<LineTurn> lock(critsect);
        // A start-up frame (FE, output, input) the missing device refused: kept for its first open.
        if (bytes.size() == 3 && bytes[0] == 0xFE && bytes[1] >= 1 && bytes[1] <= Routing::outputs &&
            bytes[2] >= 1 && bytes[2] <= Routing::inputs)
            startRouting_[bytes[1] - 1] = bytes[2];
    }
    ShowStat("COM port not communicating.");
    return false;
}

bool LocalCAM::writeCommand(const std::vector<uint8_t>& bytes, Write& write) {
    if (lineClosed) return false;  // the process is ending: the state file has had its last save
    SerOutPort::WriteCall call;
    call.by = write.by;
    // Only what the port put on the line is recorded: without a port (COM0) nothing is, though the
    // command counts as done for the driver.
    call.written = [&](const std::vector<uint8_t>& written) {
        // The face that asked hears first (it may hand work on, or let the line's bytes go before
        // anything else); the record's bookkeeping and the wake-ups it makes come after.
        tell(write.notice);  // the pacing pause comes next
        routing_->noteWritten(written, write.who ? *write.who : std::string());
    };
    // A write that must wait for room on the line lets the face that asked go on meanwhile.
    if (write.notice) call.beforeWait = [&] { tell(write.notice); };
    const SerOutPort::Sent sent = sop->send(bytes, call);
    SerIn = sent.serin;
    ++writesEnded_;
    critsect.progressed();
    write.tooLate = sent.tooLate;
    // Without a port (COM0) the command counts as done for the driver, though nothing is recorded.
    if (!portWanted_) return true;
    const bool written = sent.written && sop->GetSerError() == 0;
    // A write cut off by its request's deadline before it started says nothing about the line.
    if (written || !sent.tooLate) {
        monitor::bump(written ? monitor::counters().framesWritten : monitor::counters().writeFailures);
        // A write on an open device that did not go through waited out its time-out: the line is
        // stuck. One that went through ends that, unless it is a restore's (the watcher says "back").
        if (written ? watch_->up() : sop->isOpen()) line_->writeEnded(written);
    }
    // A write the port refused is reported, not taken for success.
    return written;
}

std::optional<std::string> LocalCAM::restoreRouting() {
    // Start-up's own selection, refused while the device was missing, is what the selector should
    // show first; otherwise the record's routing, which is what every client believes. The record
    // changes only when start-up's routing differs from it: a restore of the record reports nothing.
    routing_->lineReopened();  // how much of a frame cut off by the loss arrived is unknown
    const bool startUp = startRouting_ != decltype(startRouting_){};
    const Routing::Source source(startUp ? "start-up" : "serial line restored");
    const Routing::State state = routing_->state();
    std::string restored;
    for (int output = 1; output <= Routing::outputs; ++output) {
        const int input = startRouting_[output - 1] != 0 ? startRouting_[output - 1] : state.input[output - 1];
        if (input == 0) continue;  // never known: nothing to restore
        const std::vector<uint8_t> frame{0xFE, static_cast<uint8_t>(output), static_cast<uint8_t>(input)};
        Write write;
        if (!writeCommand(frame, write)) return std::nullopt;
        if (!restored.empty()) restored += ", ";
        restored += "output " + std::to_string(output) + " <- input " + std::to_string(input);
    }
    startRouting_ = {};
    return restored;
}

void LocalCAM::endStartUp() { startingUp_ = false; }

bool LocalCAM::serialUp() const { return portWanted_ && watch_->up(); }

LineState::State LocalCAM::serialState() const {
    return portWanted_ ? line_->state() : LineState::State::Down;
}

SerialWatch::Clock::time_point LocalCAM::serialSince() const { return line_->since(); }

void LocalCAM::waitForLineTurn() const { critsect.waitForProgress(); }

void LocalCAM::ShowReady(const std::string& readyLine) {
    ShowStat(readyLine);
    // The console has said why already.
    if (portWanted_ && !watch_->up() && !KIVO::headless.load()) {
        localgui->ShowStatus("Serial device " + sop->devicePath() + " not open");
        // Back meanwhile: the watcher's word may have come before this one.
        if (watch_->up()) localgui->ShowStatus("Serial device " + sop->devicePath() + " back");
    }
}


void LocalCAM::LookUpHost(const std::string& text) {
    const std::optional<std::string> address = net::resolveHost(text);
    if (!address) ShowStat("Unknown Host Can't Get IP");
    localgui->ShowIP(address);
}

void LocalCAM::CommandB4(const std::string& text) {
    LookUpHost(text);
    // The console never shows the password itself.
    localgui->ShowStatus("New Password= " + text,
                         "New Password= " + (text.empty() ? text : std::string(hiddenPassword)));
}

void LocalCAM::CommandB5() {
    if (!ss || threads_->stopping()) return;
    std::shared_ptr<ClientSocket> session;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // One session waits for a client at a time: a request while one is already waiting (the
        // connect button racing a closing session) starts no second one.
        if (!connectthread || !connectthread->awaiting()) {
            session = std::make_shared<ClientSocket>(*this, ss, threads_);
            connectthread = session;
        }
    }
    // The button is disabled before the session runs, so that a waiting session is never seen
    // with the button still enabled.
    localgui->EnableConnect(false);
    if (session) session->start();
}

void LocalCAM::CommandB6() {
    const std::shared_ptr<ClientSocket> session = currentSession();
    if (!session) {
        ShowStat("No Connection to Close");
        return;
    }
    if (session->connected()) {
        OutLine("Button close");
        session->Close(true);
    }
}

LineRequest LineRequest::select(int output, int input, std::string who) {
    LineRequest request;
    request.who = std::move(who);
    if (output == 0) {
        for (int o = 1; o <= Routing::outputs; ++o) request.picks.push_back({o, input});
    } else {
        request.picks.push_back({output, input});
    }
    return request;
}

LineOutcome LocalCAM::carryOut(const LineRequest& request) {
    using Kind = LineOutcome::Kind;
    if (request.picks.empty()) return {Kind::BadIndex, {}};
    for (const LineRequest::Pick& p : request.picks)
        if (p.output < 1 || p.output > Routing::outputs || p.input < 1 || p.input > Routing::inputs)
            return {Kind::BadIndex, {}};
    // Whichever face asks (a session has its own scope already), the console and status lines of the
    // selection are handed on after its frames: nothing wakes another thread before the write.
    CommandScope scope;
    const int input = request.picks.back().input;
    Write write;
    write.by = request.deadline;
    write.notice = request.beforeWait ? &request.beforeWait : nullptr;
    write.who = &request.who;
    LineOutcome outcome;
    bool failed = false;
    {
        std::unique_lock<LineTurn> lock(critsect, std::defer_lock);
        if (!takeLine(lock, request.deadline, [&] { tell(write.notice); })) {
            ShowStat("Serial line busy: selection of input #" + std::to_string(input) + " not sent");
            return {Kind::TooLate, {}};
        }
        // Checked in the line's turn, so no other selection slips in between the check and the frames.
        if (!request.locksChecked)
            for (const LineRequest::Pick& p : request.picks)
                if (routing_->lockedByOther(p.output, request.requester)) return {Kind::Locked, {}};
        if (!serialUp()) {
            ShowStat("COM port not communicating.");
            return {Kind::LineDown, {}};
        }
        // Every frame is sent even when an earlier one failed, as the driver does; none once the
        // deadline has passed.
        for (const LineRequest::Pick& p : request.picks) {
            const std::vector<uint8_t> frame{0xFE, static_cast<uint8_t>(p.output), static_cast<uint8_t>(p.input)};
            if (commandB0(frame, write)) {
                outcome.sent.push_back(p);
            } else if (write.tooLate) {
                break;
            } else {
                failed = true;
            }
        }
    }
    if (write.tooLate) {
        outcome.kind = outcome.sent.empty() ? Kind::TooLate : Kind::Partial;
        ShowStat("Serial line busy: selection of input #" + std::to_string(input) +
                 (outcome.sent.empty() ? " not sent" : " only partly sent"));
        return outcome;
    }
    if (failed) {
        outcome.kind = Kind::WriteFailed;
        return outcome;
    }
    monitor::countSelection(request.who);
    ShowStat("Selected Input #" + std::to_string(input));
    return outcome;
}

LineOutcome LocalCAM::Recall(const Preset& preset, LineRequest request) {
    if (!PresetList::validInputs(preset.input)) return {LineOutcome::Kind::BadIndex, {}};
    request.picks.clear();
    for (int o = 1; o <= Routing::outputs; ++o)
        if (preset.input[o - 1] != 0) request.picks.push_back({o, preset.input[o - 1]});
    CommandScope scope;
    const LineOutcome outcome = carryOut(request);
    if (outcome.kind == LineOutcome::Kind::Written) presetRecalled(preset, request.who);
    return outcome;
}

void LocalCAM::presetRecalled(const Preset& preset, const std::string& who) {
    // One line, with who asked: in the window's status field and on the console (where a server
    // without a window shows its status lines anyway).
    const std::string line = "Preset " + PresetList::quoted(preset.name) + " recalled (" + who + ")";
    ShowStat(line);
    if (!KIVO::headless.load()) KIVO::OutLine(line);
}

void LocalCAM::submit(LineRequest request, Done done) {
    {
        std::lock_guard<std::mutex> lock(submitMutex_);
        if (!submitStopping_ && submitted_.size() < maxSubmitted) {
            if (!lineThread_.joinable()) lineThread_ = platform::namedThread("line", [this] { lineThreadLoop(); });
            submitted_.emplace_back(std::move(request), std::move(done));
            submitWake_.notify_one();
            return;
        }
    }
    if (done) done({LineOutcome::Kind::Busy, {}});
}

void LocalCAM::lineThreadLoop() {
    std::unique_lock<std::mutex> lock(submitMutex_);
    for (;;) {
        submitWake_.wait(lock, [this] { return submitStopping_ || !submitted_.empty(); });
        if (submitStopping_) break;
        auto [request, done] = std::move(submitted_.front());
        submitted_.pop_front();
        lock.unlock();
        const LineOutcome outcome = carryOut(request);
        if (done) done(outcome);
        lock.lock();
    }
    // Requests not carried out: their faces are told nothing went out.
    auto left = std::move(submitted_);
    lock.unlock();
    for (auto& [request, done] : left)
        if (done) done({LineOutcome::Kind::Busy, {}});
}

void LocalCAM::DelayT(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<LineTurn> lock(critsect);
}

void LocalCAM::OutLine(const std::string& text) { KIVO::OutLine(text); }

void LocalCAM::exitNow(int status, const std::string& lastWords) {
    // The announcements are withdrawn while the faces still serve.
    if (const auto withdraw = beforeExit.load()) withdraw();
    // No selection may reach the selector after the last save, or the file would be behind it: the
    // selection under way (under critsect) ends first, whole, since a command's frames for both
    // outputs go out in one turn; then no frame goes out. Bounded, in case the holder of critsect
    // waits on this thread.
    const bool line = critsect.lockBy(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    lineClosed = true;
    (void)line;  // held until the process ends
    // The state file may be up to a second behind the routing.
    if (LocalCAM* hub = KIVO::scam.load(); hub && !hub->routing().saveNow(std::chrono::seconds(2))) {
        KIVO::OutLine("State file " + KIVO::statePath + " not written at exit: the last labels and routing are lost");
        if (status == 0) status = 1;
    }
    SerialIO::SerialPortLocal::releaseAtExit();
    // A console no one reads may share its pipe with standard error: nothing more is written then.
    if (KIVO::FlushConsole()) {
        if (!lastWords.empty()) std::fprintf(stderr, "%s\n", lastWords.c_str());
        std::cout.flush();
        std::fflush(nullptr);
    }
    ServiceNotify::exiting(status);
    std::_Exit(status);
}

bool LocalCAM::serverSocketOpen() const { return ss != nullptr && ss->isOpen(); }

int LocalCAM::listeningPort() const { return ss ? ss->port() : -1; }

std::shared_ptr<ClientSocket> LocalCAM::currentSession() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return connectthread;
}

std::vector<uint8_t> LocalCAM::serIn() const {
    std::lock_guard<LineTurn> lock(critsect);
    return SerIn;
}
