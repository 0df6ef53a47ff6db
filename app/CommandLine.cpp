/*
 * Turns the server's argument list into a CommandLine: the action to take (help, version, a health
 * check, or an error with its message), file paths, ports, name, MQTT and access settings, and the
 * configuration-record settings for this run. parse walks the arguments once, left to right. Each
 * option stores its checked value, returns at once (help, version, the first error), or, for
 * record settings, is set aside and handed whole to RecordSettings::parse after the loop. usage
 * builds the help text, and defaultStatePath, validName and defaultName supply defaults and the
 * name check.
 */
#include "app/CommandLine.h"

#include <optional>

#include "app/ClientSocket.h"
#include "app/HealthCheck.h"
#include "mqtt/MqttOptions.h"
#include "net/Access.h"

namespace {

// Splits "--name=value" into its name and value; other arguments are returned whole.
std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg) {
    const auto eq = arg.find('=');
    // Only an argument starting with "--" is split, at its first '='. "--name=a=b" gives "--name"
    // and "a=b", and "--name=" gives an empty value rather than none. "-h=x" stays whole and is
    // later reported as unknown.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos)
        return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {arg, std::nullopt};
}

}  // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& args) {
    CommandLine cl;
    // Every error path goes through here: the result is marked Action::Error with the message and
    // returned, so the first failing argument ends parsing and later ones are never looked at.
    auto fail = [&cl](std::string message) {
        cl.action = Action::Error;
        cl.error = std::move(message);
        return cl;
    };
    std::vector<std::string> settings;  // the record's settings as given, checked together at the end
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Plain references, not a structured binding: the lambda below captures them.
        const auto option = splitOption(args[i]);
        const std::string& name = option.first;
        const std::optional<std::string>& inlineValue = option.second;
        // Takes the option's value, inline or from the next argument. The next argument is no value
        // when it is an option itself: "--device --require-password" (an empty $ADAPTER in a unit
        // file) is an error, not a device named "--require-password" with the password not required.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            // Advances i past the value it takes, so the loop does not read it again as an
            // argument. Only a leading "--" marks an option: "--name -x" gives the name "-x", and
            // an empty next argument is taken, so "--device ''" fails as needing a file name.
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[++i];
            return std::nullopt;
        };
        // One branch serves three path options, and the member is chosen by name; repeating an
        // option replaces the earlier path.
        if (name == "--config" || name == "--device" || name == "--state-file") {
            auto v = value();
            if (!v || v->empty()) return fail("option " + name + " needs a file name");
            (name == "--config" ? cl.configPath : name == "--device" ? cl.devicePath : cl.statePath) = *v;
            continue;
        }
        if (name == "--router-port") {
            auto v = value();
            int port = -1;
            // At most five digits and nothing else, so std::stoi can neither overflow nor throw; a
            // sign, a blank or "123456" leaves port at -1. Five digits can still exceed 65535, so
            // "70000" fails the range check below.
            if (v && !v->empty() && v->size() <= 5 && v->find_first_not_of("0123456789") == std::string::npos)
                port = std::stoi(*v);
            if (port < 0 || port > 65535) return fail("option --router-port needs a port number (0 to 65535)");
            cl.routerPort = port;
            continue;
        }
        if (name == "--http-port") {
            auto v = value();
            // parseDecimal allows a leading sign, so "+8080" is port 8080 while "-1" fails the
            // range check. Unlike --router-port, a value of any length is parsed, and an
            // overflowing one yields nullopt.
            const auto port = v ? ClientSocket::parseDecimal(*v) : std::nullopt;
            if (!port || *port < 0 || *port > 65535)
                return fail("option --http-port needs a port number (0 to 65535)");
            cl.httpPort = *port;
            continue;
        }
        if (name == "--name") {
            auto v = value();
            // validName also bounds the length, so this one call refuses both an empty and an
            // overlong name.
            if (!v || !validName(*v))
                return fail("option --name needs a name of 1 to 63 characters (bytes in UTF-8), without control "
                            "characters");
            cl.name = *v;
            continue;
        }
        if (RecordSettings::takesValue(name)) {
            auto v = value();
            if (!v) return fail(name + " needs a value");
            // Name and value go in as two entries, in command-line order: "--tcp-port 3000
            // --no-serial" becomes "--tcp-port", "3000", "--no-serial". They are checked only
            // after the loop, so an error in any other option is reported first.
            settings.insert(settings.end(), {name, *v});
            continue;
        }
        if (name == "--password-file" || name == "--token-file") {
            auto v = value();
            if (!v || v->empty()) return fail("option " + name + " needs a file name");
            (name == "--password-file" ? cl.passwordFile : cl.tokenFile) = *v;
            continue;
        }
        if (name == "--mqtt") {
            auto v = value();
            std::string why;
            // parseUrl fills why on failure. The message includes it only when a value was given,
            // since without one there was nothing to parse.
            if (!v || !mqtt::parseUrl(*v, why))
                return fail("option --mqtt needs the broker's address, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]" +
                            (v ? " (" + why + ")" : std::string()));
            cl.mqttUrl = *v;
            continue;
        }
        if (name == "--mqtt-ca" || name == "--mqtt-password-file") {
            auto v = value();
            if (!v || v->empty()) return fail("option " + name + " needs a file name");
            (name == "--mqtt-ca" ? cl.mqttCa : cl.mqttPasswordFile) = *v;
            continue;
        }
        if (name == "--mqtt-user") {
            auto v = value();
            // Any non-empty user name up to 256 bytes is taken without further checks.
            if (!v || v->empty() || v->size() > 256) return fail("option --mqtt-user needs a user name");
            cl.mqttUser = *v;
            continue;
        }
        if (name == "--mqtt-id") {
            auto v = value();
            if (!v || !mqtt::validId(*v))
                return fail("option --mqtt-id needs 1 to 64 letters, digits, '-' or '_'");
            cl.mqttId = *v;
            continue;
        }
        if (name == "--mqtt-prefix" || name == "--mqtt-discovery-prefix") {
            auto v = value();
            // The empty exception applies only to the discovery prefix: "--mqtt-discovery-prefix="
            // is stored as "", while an empty --mqtt-prefix goes to validPrefix like any other
            // value.
            const bool discovery = name == "--mqtt-discovery-prefix";
            // An empty discovery prefix turns discovery off; the server's own prefix is needed.
            if (!v || (!(discovery && v->empty()) && !mqtt::validPrefix(*v)))
                return fail("option " + name + " needs a topic prefix without '+', '#' or empty levels" +
                            std::string(discovery ? " (empty: no discovery)" : ""));
            (discovery ? cl.mqttDiscoveryPrefix : cl.mqttPrefix) = *v;
            continue;
        }
        if (name == "--listen") {
            auto v = value();
            // The address is only checked here; the text is stored as given.
            if (!v || !net::parseAddress(*v))
                return fail("option --listen needs a numeric IPv4 or IPv6 address");
            cl.listenAddress = *v;
            continue;
        }
        if (name == "--allow") {
            auto v = value();
            if (!v) return fail("option --allow needs a list of address prefixes");
            std::string why;
            if (!net::parseCidrList(*v, why)) return fail("option --allow: " + why);
            // Given again (an option added to a unit's), the lists add up rather than the last
            // silently shutting out the clients of the first.
            cl.allow += (cl.allow.empty() ? "" : ",") + *v;
            continue;
        }
        if (name == "--check") {
            auto v = value();
            std::string why;
            if (!v || !healthcheck::parseUrl(*v, why))
                return fail("option --check needs the web page's address, http://HOST:PORT/" +
                            (v ? " (" + why + ")" : std::string()));
            // Parsing continues after --check, so the remaining options are still checked, and a
            // later --help or --version, which return at once, replaces it as the action.
            cl.action = Action::Check;
            cl.checkUrl = *v;
            continue;
        }
        // Only "--" flags can carry an inline value, since splitOption splits no other argument;
        // "--headless=yes" fails here instead of counting as --headless.
        if (inlineValue && (name == "--help" || name == "--version" || name == "--headless" ||
                            name == "--simulate" || name == "--require-password" || name == "--no-announce" ||
                            name == "--no-serial"))
            return fail("option " + name + " takes no value");
        if (name == "--help" || name == "-h") {
            // Help and version return at once: later arguments and the record settings set aside
            // so far are never checked, so "--tcp-port 1 --help" shows the help whatever
            // RecordSettings would say of port 1.
            cl.action = Action::Help;
            return cl;
        }
        if (name == "--version") {
            cl.action = Action::Version;
            return cl;
        }
        if (name == "--headless") {
            cl.headless = true;
        } else if (name == "--simulate") {
            cl.simulate = true;
        } else if (name == "--require-password") {
            cl.requirePassword = true;
        } else if (name == "--no-announce") {
            cl.announce = false;
        } else if (name == "--no-serial") {
            // --no-serial is a record setting without a value, so it joins the set-aside list as a
            // single entry.
            settings.push_back(name);
        } else if (name.rfind("-", 0) == 0) {
            return fail("unknown option " + name);
        } else {
            return fail("unexpected argument " + name);
        }
    }
    try {
        // Record settings are checked together only here, after every other option has passed, and
        // a UsageError's message becomes the error.
        cl.recordSettings = RecordSettings::parse(settings);
    } catch (const RecordSettings::UsageError& e) {
        return fail(e.what());
    }
    return cl;
}

CommandLine CommandLine::parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Starts at 1 to skip argv[0], the program name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args);
}

// The text differs by platform only in the --config and --device lines, chosen at compile time;
// the caller supplies the program name for the first line.
std::string CommandLine::usage(const std::string& program) {
#ifdef _WIN32
    // Windows: the record's default place is the root of drive C.
    const std::string platformOptions =
        "  --config PATH   read the configuration record from PATH\n"
        "                  (default: c:\\KIVONetCFG.txt, in the root of drive C)\n"
        "  --device PORT   serial port to use (for example COM3 or \\\\.\\COM12)\n";
#else
    const std::string platformOptions =
        "  --config PATH   read the configuration record from PATH\n"
        "                  (default: the file c:\\KIVONetCFG.txt in the working folder)\n"
        "  --device PATH   serial device to use (for example /dev/ttyUSB0)\n";
#endif
    return "Usage: " + program + " [OPTION]...\n"
           "Network control server for the KIVO16 16-input selector on a serial port.\n"
           "\n" +
           platformOptions +
           "  --simulate      run against the built-in simulated selector\n"
           "  --state-file PATH  keep labels and routing in PATH (default: kivonet.state in\n"
           "                  the working folder, or in $STATE_DIRECTORY under systemd)\n"
           "  --headless      no window; status lines go to the console, stop with Ctrl-C\n"
           "  --router-port PORT  also serve control panels that speak the Videohub router protocol\n"
           "                  on PORT (usually 9990; 0: any free port, shown on the console)\n"
           "  --listen ADDRESS  listen on this IPv4 or IPv6 address only (default: every address)\n"
           "  --allow CIDR[,CIDR...]  serve only clients within these prefixes\n"
           "                  (for example 192.168.1.0/24,2001:db8::/32); others are closed at once\n"
           "  --password-file FILE  the client password is the first line of FILE\n"
           "                  (else $KIVONET_PASSWORD, else the built-in default)\n"
           "  --require-password  carry out no command before the client's accepted PWD line\n"
           "  --http-port PORT  serve the web control page on PORT (off unless given;\n"
           "                  0: any free port, shown on the console)\n"
           "  --check URL     ask the server whose web page is at URL (http://HOST:PORT/) how it\n"
           "                  is, print one line and exit: 0 OK, 1 WARNING (serial line stuck),\n"
           "                  2 CRITICAL (line down, a face not serving, or no answer)\n"
           "  --name NAME     the server's name for panels, the web page and the network\n"
           "                  (1 to 63 characters; default: KIVO16 on HOSTNAME)\n"
           "  --no-announce   do not announce the router port and the web page on the local\n"
           "                  network (DNS-SD through the Avahi daemon)\n"
           "  --token-file FILE  tokens for the web API, one a line: NAME TOKEN [view];\n"
           "                  read again on SIGHUP (which then no longer stops the server)\n"
           "  --mqtt URL      also connect to the MQTT broker at mqtt://HOST[:PORT] or\n"
           "                  mqtts://HOST[:PORT] (Home Assistant discovery; see man kivonet)\n"
           "  --mqtt-user NAME  the broker's user (password: $KIVONET_MQTT_PASSWORD or\n"
           "                  --mqtt-password-file FILE); --mqtt-ca FILE: an mqtts:// broker's CA\n"
           "  --mqtt-id ID, --mqtt-prefix P, --mqtt-discovery-prefix P  topics PREFIX/ID/...\n"
           "                  (kivonet, the unique ID) and Home Assistant's (homeassistant; \"\": off)\n"
           "\n"
           "Settings of the configuration record, for this run only (the file is left as it is):\n"
           "  --tcp-port P    the line protocol's TCP port, 2873 to 3128\n"
           "  --com N         serial port COM1 to COM9 (N = 1 to 9); --no-serial: none at all\n"
           "  --minutes M     session time limit: 0 (none), 1, 5, 10, 15, 30 or 60\n"
           "  --autoaccept on|off  wait for a line-protocol client from the start, or not\n"
           "  --outmode N     initial output routing: 0 output #1, 1 output #2, 2 both\n"
           "\n"
           "  --help          show this help and exit\n"
           "  --version       show the version and exit\n"
           "\n"
           "Write a configuration record with kivonet-config (see kivonet-config --help).\n";
}

std::string CommandLine::defaultStatePath(const char* stateDirectory) {
    std::string dir = stateDirectory ? stateDirectory : "";
    // Only the part before the first ':' is used: "/var/lib/kivonet:/var/lib/other" gives
    // "/var/lib/kivonet/kivonet.state". A null pointer, an empty value or one starting with ':'
    // leaves dir empty, which means the plain name in the working folder.
    dir = dir.substr(0, dir.find(':'));
    if (dir.empty()) return "kivonet.state";
    // A '/' is added only when missing, so "/var/lib/k/" does not give a doubled slash.
    if (dir.back() != '/') dir += '/';
    return dir + "kivonet.state";
}

bool CommandLine::validName(const std::string& name) {
    if (name.empty() || name.size() > maxNameBytes) return false;
    // UTF-8, shortest forms only, and nothing below a space nor DEL: the name goes into protocol
    // lines, page titles and DNS records.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 0xC2 to 0xDF two, 0xE0 to 0xEF three, 0xF0 to
        // 0xF4 four. Continuation bytes 0x80 to 0xBF and the overlong-only leads 0xC0 and 0xC1
        // give 0. Bytes above 0xF4 fall into the three-byte branch and are refused by the next
        // check.
        const std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // A sequence cut off by the end of the name is refused too.
        if (length == 0 || c > 0xF4 || i + length > name.size()) return false;
        // The lead byte keeps its low 7 minus length bits: mask 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For "é", bytes C3 A9, code starts at 0x03 and becomes (0x03 << 6)
        // | 0x29 = 0xE9.
        unsigned long code = c & (0xFFu >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const unsigned long least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF (F4 90
        // 80 80 gives 0x110000), UTF-16 surrogates, and the C1 controls U+0080 to U+009F; "é" at
        // 0xE9 passes.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code < 0xA0))
            return false;
        i += length;
    }
    return true;
}

std::string CommandLine::defaultName(const std::string& hostName) {
    std::string name = "KIVO16 on " + (hostName.empty() ? std::string("this machine") : hostName);
    // A host name is letters, digits, '-' and '.': cutting it leaves whole characters.
    if (name.size() > maxNameBytes) name.resize(maxNameBytes);
    // The final check still guards the result. A host name holding control characters, or a cut
    // that ends inside a UTF-8 sequence, falls back to plain "KIVO16", while an empty host name
    // gives "KIVO16 on this machine".
    return validName(name) ? name : "KIVO16";
}

std::string CommandLine::version() { return "KIVONet Server 1.0.0"; }
