#pragma once
// The faces the server shows beyond the line protocol, one row each in one table (faces::table()):
// the web page and the router protocol today. A row names the face as console lines do, the options
// that are its own, whether this run asks for it, why a build may lack it, how to turn it on, and its
// start in two steps:
//   take   on the main thread before start-up, so before the first frame goes out: takes what the face
//          needs (its port, its module). A face asked for that cannot be had ends the server with
//          status 1 and one line naming the face and the reason, the selector untouched.
//   serve  after the ready line, with the hub running: serves it on what was taken.
// The service manager hears "ready" once every face asked for serves.
//
// A new face: its folder, with its part of the program behind app/Parts.h (its stand-in in
// app/standins/ for builds without it), its options in CommandLine, and a row here.
#include <functional>
#include <string>
#include <vector>

#include "app/CommandLine.h"

class LocalCAM;

namespace faces {

// Serves a face on what its take step took; gives the console line that says where ("Router protocol on
// port 9990"). Throws std::runtime_error when it cannot serve after all.
using Serve = std::function<std::string(LocalCAM& hub)>;

struct Face {
    std::string name;                               // "Router protocol", as console lines name it
    std::function<bool(const CommandLine&)> asked;  // this run wants it
    std::function<std::string()> missing;           // why this build lacks it, for --help; "" when built
    std::string lacking;                            // the reason a face asked for but not built cannot start
    std::string whenOff;                            // how to turn it on ("--router-port 9990 lets ... in"); "": no line
    // Takes what the face needs; throws std::runtime_error with the reason ("port 9990: bind: Address
    // already in use") when it cannot be had.
    std::function<Serve(const CommandLine&)> take;
};

const std::vector<Face>& table();

// A face taken, waiting to serve.
struct Taken {
    const Face* face;
    Serve serve;
};

// Takes every face the command line asks for, in the table's order. False, with `failure` set to the
// line that names the face and the reason, when one of them cannot be had (what was taken is let go).
bool takeAsked(const CommandLine& cl, std::vector<Taken>& taken, std::string& failure);

// Serves the faces taken, each saying where on `console`. False, with `failure` set as takeAsked sets
// it, when one of them cannot serve.
bool serveTaken(const std::vector<Taken>& taken, LocalCAM& hub,
                const std::function<void(const std::string&)>& console, std::string& failure);

// When no face is asked for: one line for each face this build has, how to turn it on
// ("Router protocol off: --router-port 9990 lets Companion and panels in"). Else none.
std::vector<std::string> offLines(const CommandLine& cl);

// The ports the faces serve on once serveTaken has run (-1: not served), for the announcements. On the
// start-up thread.
struct Ports {
    int router = -1;
    int web = -1;
};
Ports served();

// For --help: why this build lacks a face, one entry each; none when it has them all.
std::vector<std::string> missingFromBuild();

}  // namespace faces
