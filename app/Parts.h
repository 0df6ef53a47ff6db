#pragma once
// The parts of the program a build may lack: the control window (it needs the toolkit, and a
// display to open), the simulated selector (it needs pseudo-terminals), the web control page (it
// needs the HTTP library) and the router-protocol face. A build links either the part itself
// (gui/, sim/, web/, router/) or its stand-in (app/standins/), so the program entry needs no
// conditional code. The faces among them start through the face table (app/Faces.h).
//
// Each xMissing() tells, for --help, why this build lacks the part: the stand-in's reason, the
// options it takes away first; "" when the part is built.
#include <functional>
#include <memory>
#include <string>

class LocalCAM;
namespace net {
class Listener;
}

namespace parts {

enum class Window { Available, NoDisplay, NotBuilt };
Window window();
std::string windowMissing();
// Makes every window state built from now on draw itself in a real window.
void installWindow();
// Runs `startup` on its own thread and the window's event loop on the calling thread.
[[noreturn]] void runWindowWithStartup(std::function<void()> startup);

std::string simulatorMissing();
inline bool simulatorBuilt() { return simulatorMissing().empty(); }
// Starts the simulated selector, which lives as long as the process and reports what it decodes
// through `report`; gives the device path to open. Throws std::runtime_error when it cannot start.
std::string startSimulator(std::function<void(const std::string&)> report);

std::string webPageMissing();
inline bool webPageBuilt() { return webPageMissing().empty(); }
// Loads the page's module (web/WebPageLoader.cpp) once; throws std::runtime_error with the loader's
// reason when it cannot be loaded.
void loadWebPage();
// Serves the control page of the running hub (KIVO::scam) on `port` for as long as the process
// lives; gives the port. Loads the module first if loadWebPage has not. Throws std::runtime_error
// when there is no hub, the module cannot be loaded or the port cannot be bound.
int startWebPage(int port);

std::string routerFaceMissing();
inline bool routerFaceBuilt() { return routerFaceMissing().empty(); }
// Serves the router protocol for `hub` on `listener`, taken before start-up, for as long as the
// process lives; gives the port.
int startRouterFace(LocalCAM& hub, std::unique_ptr<net::Listener> listener);

}  // namespace parts
