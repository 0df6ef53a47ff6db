// The Windows service: registering it with the service control manager, and running the server
// under the manager with its state reported as start-pending, running, stop-pending and stopped.
#include "app/WindowsService.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/BoundedLog.h"
#include "app/CommandLine.h"
#include "app/KIVO.h"
#include "app/ServiceCommand.h"
#include "app/ServiceNotify.h"
#include "platform/ThreadName.h"
#include "platform/WindowsError.h"

namespace WindowsService {

namespace {

// Used as the service's name, its display name and the event log source.
constexpr const wchar_t* kName = L"KIVONet";
// The log file's bound; with the file before it, at most twice this on disk.
constexpr std::size_t kLogBytes = 1 << 20;

// With length -1 the size counts the terminator, which is cut off below. When conversion fails,
// size is 0, a one-character buffer is made, and the result is an empty string.
std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 1, L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

// Same as `wide`, the other way: the counted terminator is dropped, and a failed conversion gives
// an empty string.
std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// %ProgramData%\KIVONet, made when missing. Asked of the shell, not the environment: a service's
// environment need not name the folder the administrator's does (under Wine it names another).
std::string dataFolder() {
    // Kept as the fallback when the shell does not give the folder.
    std::wstring folder = L"C:\\ProgramData";
    PWSTR known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) folder = known;
    CoTaskMemFree(known);
    folder += L"\\KIVONet";
    // The result is ignored: a folder that already exists is fine, and any other failure shows
    // later, when files in it are opened.
    CreateDirectoryW(folder.c_str(), nullptr);
    return narrow(folder);
}

std::string programPath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        // A result equal to the buffer size means the path was cut short, so the buffer doubles
        // and the call repeats. From `MAX_PATH` that is 260, then 520, and so on.
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) return narrow(std::wstring(path.data(), n));
        path.resize(path.size() * 2);
    }
}

// Returns `status` so callers can write `return refuse(...)`: 2 for misused options, 1 for a
// failed system call.
int refuse(const std::string& why, int status) {
    std::cerr << "kivonet: " << why << std::endl;
    return status;
}

int failedCall(const std::string& option, const char* call) {
    // Read first, before any other call can overwrite the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
        return refuse(option + " needs an administrator: run it from a command prompt opened with "
                      "'Run as administrator'", 1);
    return refuse(option + ": " + call + " failed: " + platform::windowsErrorText(error), 1);
}

// Closes the service handle on every return path. A null handle from a failed open is left alone.
struct Handle {
    SC_HANDLE h;
    ~Handle() {
        if (h) CloseServiceHandle(h);
    }
};

int install(const std::vector<std::string>& options) {
    const CommandLine checked = CommandLine::parse(options);
    if (checked.action != CommandLine::Action::Run)
        return refuse("--install-service takes the server's options only" +
                      (checked.error.empty() ? std::string() : ": " + checked.error), 2);
    // Connect and create rights only. Without administrator rights this fails with access denied,
    // which `failedCall` turns into advice.
    const Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (!manager.h) return failedCall("--install-service", "OpenSCManager");
    const std::string command = ServiceCommand::build(programPath(), options, dataFolder());
    // The only right asked of the new service is `SERVICE_CHANGE_CONFIG`, enough to set its
    // description below. It runs in its own process and starts with Windows.
    const Handle service{CreateServiceW(manager.h, kName, kName, SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, wide(command).c_str(), nullptr,
                                        nullptr, nullptr, nullptr, nullptr)};
    if (!service.h) {
        if (GetLastError() == ERROR_SERVICE_EXISTS)
            return refuse("a service KIVONet is installed already: remove it first with --uninstall-service", 1);
        return failedCall("--install-service", "CreateService");
    }
    std::wstring about = L"Network control server of the KIVO16 video selector";
    SERVICE_DESCRIPTIONW description{about.data()};
    // A description that cannot be set leaves the service installed all the same.
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    std::cout << "Service KIVONet installed (automatic start): " << command << "\n"
              << "Start it now with: net start KIVONet" << std::endl;
    return 0;
}

int uninstall() {
    const Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.h) return failedCall("--uninstall-service", "OpenSCManager");
    // Delete right, plus stop and query rights, so a running service can be stopped before it is
    // removed.
    const Handle service{OpenServiceW(manager.h, kName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)};
    if (!service.h) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return refuse("no service KIVONet is installed", 1);
        return failedCall("--uninstall-service", "OpenService");
    }
    SERVICE_STATUS status{};
    // The stop is only asked for. The wait polls every 100 ms for at most 300 rounds, about 30 s,
    // and ends early once the service is stopped or a query fails.
    if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
        std::cout << "Stopping the service KIVONet" << std::endl;
        for (int i = 0; i < 300 && QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
            Sleep(100);
    }
    // Read before the delete, so the message below can tell a removed service from one only
    // marked.
    const bool stopped = QueryServiceStatus(service.h, &status) && status.dwCurrentState == SERVICE_STOPPED;
    if (!DeleteService(service.h)) return failedCall("--uninstall-service", "DeleteService");
    // The manager removes a service that still runs only once it has stopped.
    if (!stopped) {
        std::cout << "Service KIVONet marked for removal: it did not stop, and goes once it has stopped "
                     "(net stop KIVONet) or at the next restart of Windows" << std::endl;
        return 1;
    }
    std::cout << "Service KIVONet removed (its files in " << dataFolder() << " are kept)" << std::endl;
    return 0;
}

// --- Under the service control manager ------------------------------------------------------------

std::atomic<bool> managed{false};
int (*serveServer)(int, char**) = nullptr;
void (*stopServer)() = nullptr;
std::vector<std::string> serverArgs;
int startFailure = 0;  // the status of a server that did not start
std::atomic<bool> serverReturned{false};

std::mutex statusMutex;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Starts as stopped, so `report` does nothing until the first `SERVICE_START_PENDING`.
SERVICE_STATUS current{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, NO_ERROR, 0, 0, 0};

// Once stopped, only a new start-pending is reported. Repeating the same pending state raises the
// checkpoint: start-pending, start-pending gives 1, then 2. A first stop-pending gives 1, and
// running or stopped give 0. Stop and shutdown are accepted only while running. A nonzero
// `exitCode` goes out as a service-specific error carrying that code.
void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitMs = 0) {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (!statusHandle || (current.dwCurrentState == SERVICE_STOPPED && state != SERVICE_START_PENDING)) return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    current.dwCheckPoint = pending && current.dwCurrentState == state ? current.dwCheckPoint + 1 : (pending ? 1 : 0);
    current.dwCurrentState = state;
    current.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    current.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    current.dwServiceSpecificExitCode = exitCode;
    current.dwWaitHint = waitMs;
    SetServiceStatus(statusHandle, &current);
}

// To the Application event log, source KIVONet.
void logEvent(WORD type, const std::string& text) {
    // The event source is opened and closed on each message.
    const HANDLE source = RegisterEventSourceW(nullptr, kName);
    if (!source) return;
    const std::wstring message = wide(text);
    const wchar_t* strings[] = {message.c_str()};
    ReportEventW(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Turns the server's `ServiceNotify` calls into status reports to the service control manager and
// entries in the event log.
class Manager : public ServiceNotify::Manager {
public:
    void running(const std::string& readyLine) override {
        report(SERVICE_RUNNING);
        logEvent(EVENTLOG_INFORMATION_TYPE, "KIVONet started: " + ServiceNotify::statusText(readyLine));
    }
    // Gives 10 s, as the hint, for a stop to finish.
    void stopping() override { report(SERVICE_STOP_PENDING, NO_ERROR, 10000); }
    void exiting(int status) override {
        logEvent(status == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
                 status == 0 ? std::string("KIVONet stopped")
                             : "KIVONet stopped with status " + std::to_string(status) + ": see its log");
        // Reported last, after the event is logged, since the process may end soon after the
        // manager hears it has stopped.
        report(SERVICE_STOPPED, static_cast<DWORD>(status));
    }
};

// Runs on the dispatcher's thread. Stop and shutdown report stop-pending first, then ask the
// server to stop; the server itself reports stopped through `Manager::exiting`. Interrogate needs
// no action, and every other code is refused.
DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
            stopServer();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    // The server's main thread under the service manager, which starts it.
    platform::nameThisThread("service");
    statusHandle = RegisterServiceCtrlHandlerExW(kName, control, nullptr);
    if (!statusHandle) return;
    // Allows 30 s for start-up before the server reports running.
    report(SERVICE_START_PENDING, NO_ERROR, 30000);
    // The console lines go to the log file; the log lives as long as the process.
    static BoundedLog log(dataFolder() + "\\kivonet.log", kLogBytes);
    std::cout.rdbuf(&log);
    std::cerr.rdbuf(&log);
    if (!log.error().empty()) logEvent(EVENTLOG_WARNING_TYPE, "KIVONet has no log file: " + log.error());
    static Manager manager;
    ServiceNotify::setManager(&manager);
    // The pointers point into `serverArgs`' own strings, which stay alive for as long as
    // `serveServer` runs. The list ends in nullptr, as a C `main` expects.
    std::vector<char*> argv;
    for (std::string& arg : serverArgs) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns only when the server did not start (a wrong option, its state file in use).
    startFailure = serveServer(static_cast<int>(argv.size() - 1), argv.data());
    // A zero status would report a clean stop, so a server that did not start is given at least 1.
    if (startFailure == 0) startFailure = 1;
    // Read by `runUnderManager` once the dispatcher returns, to tell a failed start from a server
    // that ran.
    serverReturned = true;
    // Flushes the log before the event log entry that points to it.
    KIVO::FlushConsole();
    logEvent(EVENTLOG_ERROR_TYPE, "KIVONet did not start (status " + std::to_string(startFailure) + "): see " + log.path());
    report(SERVICE_STOPPED, static_cast<DWORD>(startFailure));
}

int runUnderManager(int argc, char** argv) {
    // `argv[1]` is `--service` and is replaced by `--headless`, and the rest follows. For example,
    // `kivonet --service --port 5000` becomes `kivonet --headless --port 5000`.
    serverArgs = {argv[0], "--headless"};
    for (int i = 2; i < argc; ++i) serverArgs.emplace_back(argv[i]);
    // Set before the dispatcher starts, so `underManager()` is already true inside `serviceMain`.
    managed = true;
    wchar_t name[] = L"KIVONet";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has reported stopped, and fails at once when the process was not
    // started by the manager.
    if (!StartServiceCtrlDispatcherW(table)) {
        managed = false;
        if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            return refuse("--service is for the service control manager; to run the server by hand, leave it out", 2);
        return refuse(std::string("--service: StartServiceCtrlDispatcher failed: ") +
                      platform::windowsErrorText(GetLastError()), 1);
    }
    // A server that ran ends the process itself once stopped (its exit status is the save's): this
    // thread must not end it first, with objects still in use on other threads.
    if (!serverReturned) Sleep(INFINITE);
    // Reached only after a failed start, and carries that start's status.
    return startFailure;
}

}  // namespace

bool underManager() { return managed.load(); }

std::string usage() {
    return "\nThe Windows service (each option first on the command line, as an administrator):\n"
           "  --install-service [OPTIONS...]  register the service KIVONet, started with Windows,\n"
           "                  with these options; its state file, configuration record and log\n"
           "                  (kivonet.log) are in %ProgramData%\\KIVONet unless the options say\n"
           "  --uninstall-service  stop and remove the service (its files are kept)\n";
}

// Acts only when one of its options is the first argument. Otherwise it returns nullopt, and the
// caller runs the server as usual.
std::optional<int> handle(int argc, char** argv, int (*serve)(int, char**), void (*requestStop)()) {
    if (argc < 2) return std::nullopt;
    const std::string option = argv[1];
    if (option == "--install-service") return install(std::vector<std::string>(argv + 2, argv + argc));
    if (option == "--uninstall-service") {
        // Status 2, as for other misused options.
        if (argc > 2) return refuse("--uninstall-service takes no further arguments", 2);
        return uninstall();
    }
    if (option == "--service") {
        serveServer = serve;
        stopServer = requestStop;
        return runUnderManager(argc, argv);
    }
    return std::nullopt;
}

}  // namespace WindowsService
