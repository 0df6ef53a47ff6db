// Program entry of the server: command line, start-up, then the process lives on in its other
// threads until it is told to stop.
#ifdef _WIN32
#include <windows.h>

#include "app/WindowsService.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Faces.h"
#include "app/KIVO.h"
#include "app/LocalCAM.h"
#include "app/ClientSocket.h"
#include "app/Counters.h"
#include "app/HealthCheck.h"
#include "app/Parts.h"
#include "app/Password.h"
#include "app/ServiceNotify.h"
#include "platform/Files.h"
#include "platform/ThreadName.h"
#include "net/Access.h"
#include "net/Net.h"
#include "SerialIO/IOException.h"

namespace {

#ifdef _WIN32
// Set by the console's control handler: Ctrl-C, Ctrl-Break, closing the console window, logoff
// and shutdown all stop the server.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
    // A service hears of a user's logoff too: only the service manager's controls stop it.
    if (WindowsService::underManager()) return TRUE;
    SetEvent(stopEvent);
    // The process ends on the waiting thread, with status 0; returning from a close event would let
    // the system end it first with a status of its own.
    Sleep(INFINITE);
    return TRUE;
}

void catchStopRequests() {
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// Windows has no hang-up signal: the token file is read at start only.
void awaitStopRequest(const std::function<void()>&) { WaitForSingleObject(stopEvent, INFINITE); }

void requestStop() { SetEvent(stopEvent); }

// Files get handles, never a standard stream's place: nothing to fill.
void fillStandardStreams() {}
#else
// A server started with a standard stream closed (`>&-`, some launchers) would hand that number to
// the first file it opens, the serial line among them, and the console would write onto the line.
// Each gap is filled with /dev/null first (open takes the lowest free number).
void fillStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null > fd) ::close(null);
    }
}

// A hang-up (the terminal or remote login of a server started by hand has closed) stops the server
// like a stop request, unless it was started with hang-ups ignored (nohup): then it runs on, as asked.
// With a token file a hang-up reads the file again instead (see awaitStopRequest).
// Read once, before any thread exists.
bool hangUpStops() {
    static const bool stops = [] {
        struct sigaction current {};
        return ::sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN;
    }();
    return stops;
}

// The signals waitForStop takes, blocked in every thread so that only it receives them. The
// hang-up is blocked even when it is not taken (ignored under nohup): whether it reloads is known
// only once the command line is read, after the first threads exist.
sigset_t stopSignals(bool hangUp) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (hangUp) sigaddset(&set, SIGHUP);
    return set;
}

// Blocks the stop signals before any thread exists: every thread inherits the mask. A console whose
// reader has gone (`kivonet | head`, a pager quit) must not end the server: its writes fail instead.
void catchStopRequests() {
    hangUpStops();
    const sigset_t set = stopSignals(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Returns on a stop request. `reload`, when given, is what a hang-up does instead of stopping: an
// operator who gives a token file sends SIGHUP (kill -HUP, systemctl reload) to have it read again,
// even under nohup, so a closed terminal no longer stops such a server either (Ctrl-C and SIGTERM do).
void awaitStopRequest(const std::function<void()>& reload) {
    if (reload) ::signal(SIGHUP, SIG_DFL);  // taken by sigwait only: it is blocked in every thread
    const sigset_t set = stopSignals(reload || hangUpStops());
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGHUP || !reload) return;
        reload();
    }
}
#endif

// Runs after start-up on the main thread: waits for SIGINT, SIGTERM or SIGHUP (on Windows a console
// control event) and ends the process with status 0. Sessions may still be running threads, so the
// process ends at once without unwinding.
[[noreturn]] void waitForStop() {
    awaitStopRequest(KIVO::tokenFile.empty() ? std::function<void()>() : [] {
        KIVO::OutLine("Hang-up signal: reading the token file again");
        parts::reloadWebPage();
    });
    ServiceNotify::stopping();
    LocalCAM::exitNow();
}

// Announces the faces that serve on the local network, and takes them off it again when the
// process ends (bounded: a daemon that does not answer holds up the stop for a second at most).
void announceFaces(int routerPort, int httpPort) {
    if (routerPort < 0 && httpPort < 0) return;
    const LocalCAM* hub = KIVO::scam.load();
    parts::startAnnouncements(KIVO::friendlyName, hub ? hub->routing().state().uniqueId : "", routerPort, httpPort);
    LocalCAM::beforeExit = [] { parts::withdrawAnnouncements(std::chrono::seconds(1)); };
}

// Start-up, then the faces taken before it; the service manager hears "ready" only once every face
// that was asked for listens, so that units started after this one find the ports open. A face that
// cannot serve after all ends the server before that.
[[noreturn]] void serve(const std::vector<faces::Taken>& taken, const std::vector<std::string>& offLines,
                        bool announce) {
    KIVO kivo;
    kivo.init();
    std::string failure;
    if (!faces::serveTaken(taken, *KIVO::scam.load(), &KIVO::OutLine, failure))
        LocalCAM::exitNow(1, "kivonet: " + failure);
    // The health check names the faces that were asked for (every one serves by now).
    for (const faces::Taken& t : taken)
        if (t.face->name == "Router protocol")
            monitor::counters().serving[static_cast<std::size_t>(monitor::Face::Router)] = monitor::FaceServing::Serving;
    for (const std::string& line : offLines) KIVO::OutLine(line);
    if (announce) announceFaces(faces::served().router, faces::served().web);
    ServiceNotify::ready(kivo.ReadyLine());
    waitForStop();
}

// For --help: the parts this build lacks, each with its reason; "" when it has them all.
std::string lackingParts() {
    std::vector<std::string> why = {parts::windowMissing(), parts::simulatorMissing(), parts::announcementsMissing()};
    for (std::string& face : faces::missingFromBuild()) why.push_back(std::move(face));
    std::string lines;
    for (const std::string& text : why)
        if (!text.empty()) lines += "  " + text + "\n";
    return lines.empty() ? "" : "\nNot in this build:\n" + lines;
}

}  // namespace

int KIVO::main(int argc, char** argv) {
    const CommandLine cl = CommandLine::parse(argc, argv);
    switch (cl.action) {
        case CommandLine::Action::Help:
            std::cout << CommandLine::usage()
#ifdef _WIN32
                      << WindowsService::usage()
#endif
                      << lackingParts() << std::flush;
            return 0;
        case CommandLine::Action::Version:
            std::cout << CommandLine::version() << std::endl;
            return 0;
        case CommandLine::Action::Error:
            std::cerr << "kivonet: " << cl.error << "\nTry 'kivonet --help' for more information."
                      << std::endl;
            return 2;
        case CommandLine::Action::Check:
            return healthcheck::run(cl.checkUrl);
        case CommandLine::Action::Run:
            break;
    }
    const PasswordSetting secret =
        PasswordSetting::choose(cl.passwordFile, std::getenv("KIVONET_PASSWORD"), password.get());
    if (!secret.error.empty()) {
        std::cerr << "kivonet: " << secret.error << std::endl;
        return 2;
    }
    password = secret.password;
    tokenFile = cl.tokenFile;
    requirepassword = cl.requirePassword;
    // Tests shorten the wait for a client's password; nothing else sets this.
    if (const char* wait = std::getenv("KIVONET_TEST_PASSWORD_WAIT_MS"))
        if (const auto ms = ClientSocket::parseDecimal(wait); ms && *ms > 0)
            ClientSocket::passwordWaitMillis = *ms;
    if (!cl.configPath.empty()) filename = cl.configPath;
    headless = cl.headless;
    deviceOverride = cl.devicePath;
    friendlyName = cl.name.empty() ? CommandLine::defaultName(net::hostName()) : cl.name;
    recordOverrides = cl.recordSettings;
    statePath = platform::fixedPath(cl.statePath.empty() ? CommandLine::defaultStatePath(std::getenv("STATE_DIRECTORY"))
                                                         : cl.statePath);
    // Two servers saving one state file would each overwrite the other's labels and routing: a
    // second copy started by mistake (a service already running) stops here, before it opens the
    // serial line or a port.
    if (platform::holdForFile(statePath) == platform::ProcessLock::HeldElsewhere) {
        // Started by `make run`, the way to give it is said the way it is passed.
        const char* through = std::getenv("KIVONET_STARTED_BY");
        std::cerr << "kivonet: state file " << statePath
                  << " is in use by another kivonet; give this one its own with --state-file"
                  << (through && std::string(through) == "make run" ? " (make run ARGS=\"--state-file other.state\")" : "")
                  << std::endl;
        return 1;
    }
    // From here on status lines are echoed by a writer thread, so a slow console never holds up a
    // command; the serial layer's few lines join the same stream in order.
    StartConsoleWriter();
    SerialIO::setConsoleSink(&KIVO::OutLine);
    net::setConsoleSink(&KIVO::OutLine);
    for (const std::string& line : secret.consoleLines) OutLine(line);
    // The default file may well be missing; a file named on the command line is meant to be there.
    std::error_code noFile;
    const std::string lostBackslash = RecordSettings::lostBackslashNote(filename);
    if (!lostBackslash.empty())
        OutLine(lostBackslash);
    else if (!cl.configPath.empty() && !std::filesystem::exists(filename, noFile) && !noFile)
        OutLine("Configuration file " + filename + " not found: the settings of a missing file apply "
                "(COM1, port 3001, no time limit); write one with kivonet-config write " + filename);

    // Where every face listens and whom it serves; the parser has checked both values.
    net::AccessPolicy& access = net::AccessPolicy::instance();
    access.setListenAddress(cl.listenAddress);
    if (!cl.allow.empty()) {
        std::string unused;
        const auto prefixes = net::parseCidrList(cl.allow, unused);
        std::string shown;
        for (const net::Cidr& prefix : *prefixes) shown += (shown.empty() ? "" : ", ") + prefix.text();
        access.setAllowed(*prefixes);
        OutLine("Serving only clients from " + shown);
    }

    // The console lines written so far come before the reason.
    const auto refuse = [](const std::string& why, int status) {
        FlushConsole();
        std::cerr << "kivonet: " << why << std::endl;
        return status;
    };
    if (cl.simulate && !parts::simulatorBuilt()) return refuse("this build has no simulated selector", 2);
    if (cl.simulate && !cl.devicePath.empty()) return refuse("--simulate and --device exclude each other", 2);
    // Every face asked for takes its port now, before start-up puts the first frame on the line: one
    // that cannot ends the server with the selector untouched (and before the simulated one starts).
    std::vector<faces::Taken> taken;
    std::string failure;
    if (!faces::takeAsked(cl, taken, failure)) return refuse(failure, 1);
    const std::vector<std::string> offLines = faces::offLines(cl);

    if (cl.simulate) {
        try {
            deviceOverride = parts::startSimulator(
                [](const std::string& line) { OutLine("Simulated selector: " + line); });
        } catch (const std::exception& e) {
            return refuse(std::string("cannot start the simulated selector: ") + e.what(), 1);
        }
        OutLine("Simulated selector on " + deviceOverride);
    }

    const parts::Window window = parts::window();
    if (headless)
        OutLine("Running headless");
    else if (window == parts::Window::NoDisplay)
        OutLine("No display: running headless");
    else if (window == parts::Window::NotBuilt)
        OutLine("No window in this build: running headless");
    headless = headless || window != parts::Window::Available;
    if (!headless) {
        parts::installWindow();
        // The window's event loop runs on this thread; start-up runs on its own and then waits for
        // a stop signal, so Ctrl-C still ends a windowed server.
        parts::runWindowWithStartup([taken, offLines, announce = cl.announce] { serve(taken, offLines, announce); });
    }
    serve(taken, offLines, cl.announce);
}

int main(int argc, char** argv) {
    platform::nameThisThread("main");
    fillStandardStreams();
    catchStopRequests();
#ifdef _WIN32
    if (const auto status = WindowsService::handle(argc, argv, &KIVO::main, &requestStop)) return *status;
#endif
    return KIVO::main(argc, argv);
}
