#pragma once
// The Windows service "KIVONet" (Windows builds only, app/WindowsService.cpp). Three options come
// before the server's own, as the first argument:
//   --install-service [OPTIONS...]  registers the service (automatic start) with the options
//   --uninstall-service             stops and removes it
//   --service [OPTIONS...]          the service control manager's start of the registered server:
//                                   headless, the console lines in a bounded log file under
//                                   %ProgramData%\KIVONet, start and stop told to the manager and the
//                                   event log
#include <optional>
#include <string>

namespace WindowsService {

// Runs the option `argv` asks for and gives the process's exit status; none when argv asks for none
// of them. `serve` is the server's entry (it returns only when the server did not start);
// `requestStop` asks a running server to stop, from any thread.
std::optional<int> handle(int argc, char** argv, int (*serve)(int, char**), void (*requestStop)());

// The options above, for --help.
std::string usage();

// True in the process the service control manager started (its console events do not stop it: the
// manager's stop and shutdown controls do).
bool underManager();

}  // namespace WindowsService
