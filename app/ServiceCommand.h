#pragma once
// The command line the Windows service is registered with, put together without any system call so
// that it is checked on every platform: the program, --service, the options given to
// --install-service, and the service's own state file and configuration record in its data folder
// (%ProgramData%\KIVONet) unless the options name others.
#include <string>
#include <vector>

namespace ServiceCommand {

// One argument as the Windows C runtime splits a command line back into arguments: quoted when it
// is empty or holds a space, tab or quote; backslashes doubled only before a quote (a path's
// trailing backslash among them).
std::string quote(const std::string& argument);

// The whole command line; `options` were checked by CommandLine::parse (Action::Run).
std::string build(const std::string& program, const std::vector<std::string>& options, const std::string& dataFolder);

}  // namespace ServiceCommand
