#pragma once
// The server's command line, parsed into plain values; parsing runs nothing and prints nothing.
#include <cstddef>
#include <string>
#include <vector>

#include "app/RecordSettings.h"

struct CommandLine {
    enum class Action {
        Run,      // start the server
        Help,     // print usage to stdout, exit 0
        Version,  // print the version line to stdout, exit 0
        Check,    // ask a running server's health check at `checkUrl`, exit 0/1/2
        Error     // print `error` and a usage hint to stderr, exit 2
    };

    Action action = Action::Run;
    std::string error;        // what was wrong, for Action::Error
    std::string configPath;   // --config PATH; empty: the default file name
    bool headless = false;    // --headless: no window, status lines on the console
    std::string devicePath;   // --device PATH: the serial device to use
    bool simulate = false;    // --simulate: run against the simulated selector
    int routerPort = -1;      // --router-port PORT: the router-protocol face (0: any free port); -1: off
    std::string statePath;    // --state-file PATH; empty: the default (see defaultStatePath)
    std::string listenAddress;  // --listen ADDRESS: numeric address every face listens on; empty: all
    std::string allow;          // --allow CIDR[,CIDR...]: only these clients are served; empty: all
    std::string passwordFile;   // --password-file FILE: the password is the file's first line
    std::string tokenFile;      // --token-file FILE: the web API's tokens, one a line
    bool requirePassword = false;  // --require-password: no command before an accepted password
    int httpPort = -1;        // --http-port PORT: serve the web control page (0: any free port); -1: off
    std::string checkUrl;     // --check URL: the web page's address, for Action::Check
    std::string name;         // --name NAME: the server's name on the network; empty: defaultName
    bool announce = true;     // false with --no-announce: the faces are not announced (DNS-SD)
    // The MQTT face: --mqtt URL (empty: off), --mqtt-ca FILE, --mqtt-user NAME, --mqtt-password-file
    // FILE, --mqtt-id ID (empty: the server's unique ID), --mqtt-prefix, --mqtt-discovery-prefix
    // (empty: no Home Assistant discovery).
    std::string mqttUrl;
    std::string mqttCa;
    std::string mqttUser;
    std::string mqttPasswordFile;
    std::string mqttId;
    std::string mqttPrefix = "kivonet";
    std::string mqttDiscoveryPrefix = "homeassistant";
    // --tcp-port, --com, --no-serial, --minutes, --autoaccept, --outmode, checked as kivonet-config
    // checks them: the record's bytes for this run, in the order given.
    std::vector<RecordSettings::Change> recordSettings;

    // Parses the arguments after the program name. Options take their value as the next argument
    // or after '=' (--config=PATH).
    static CommandLine parse(const std::vector<std::string>& args);
    static CommandLine parse(int argc, const char* const* argv);

    // Where labels and routing are kept without --state-file: $STATE_DIRECTORY/kivonet.state when the
    // service manager provides a state folder (the first, when it names several), else kivonet.state
    // in the working folder.
    static std::string defaultStatePath(const char* stateDirectory);

    // The longest name, in bytes: one DNS label, as it is announced.
    static constexpr std::size_t maxNameBytes = 63;
    // A name --name takes: 1 to maxNameBytes bytes of UTF-8, no control characters.
    static bool validName(const std::string& name);
    // "KIVO16 on HOSTNAME" ("this machine" without a host name), cut to a valid name.
    static std::string defaultName(const std::string& hostName);

    static std::string usage(const std::string& program = "kivonet");
    static std::string version();
};
