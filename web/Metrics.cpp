/*
 * Builds the metrics page from a MetricsSample and nothing else. An anonymous Page collects the
 * lines in order: family writes a family's HELP and TYPE lines, sample appends one line of name,
 * optional labels and value, and counter and perFace pair the two for a single value or one sample
 * per face. metricsText calls these in a fixed order, so each family's header sits directly above
 * its own samples, and then moves the finished text out of the page.
 */
#include "web/Metrics.h"

#include <cstdio>

namespace web {

namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    // A backslash or double quote gets a backslash put in front of it and is then copied. A line
    // feed becomes the two characters backslash and n and is not copied itself. Example: a"b
    // becomes a\"b.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

class Page {
public:
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& name, const std::string& labels, const std::string& value) {
        // With no labels the braces are left out, as in kivonet_uptime_seconds 12.500; otherwise
        // the line is name{labels} value.
        text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    void sample(const std::string& name, const std::string& labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    void counter(const char* name, const char* help, std::uint64_t value) {
        family(name, "counter", help);
        sample(name, "", value);
    }
    void perFace(const char* name, const char* type, const char* help, const MetricsSample::PerFace& counts) {
        family(name, type, help);
        // Each face name comes from the sample and is escaped. The vector's order is the order of
        // the lines, and an empty vector leaves the family with its header and no samples.
        for (const auto& [face, value] : counts) sample(name, "face=\"" + labelValue(face) + "\"", value);
    }
    // Callable only on an rvalue page, which lets the text be moved out rather than copied.
    std::string text() && { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

std::string metricsText(const MetricsSample& m) {
    Page page;
    page.family("kivonet_serial_state", "gauge",
                "Serial line state: 1 for the state it is in (up, stuck: open but taking no bytes, down)");
    // Each of the three states gets a line: 1 on the one equal to m.serial and 0 on the others. A
    // serial value outside the three leaves all three at 0.
    for (const char* state : {"up", "stuck", "down"})
        page.sample("kivonet_serial_state", std::string("state=\"") + state + "\"", m.serial == state ? "1" : "0");
    page.counter("kivonet_frames_written_total", "Commands written to the serial line", m.framesWritten);
    page.counter("kivonet_write_failures_total",
                 "Commands the serial line did not take (time-out, device gone, line closed)", m.writeFailures);
    page.perFace("kivonet_selections_total", "counter", "Selections made, by face", m.selections);
    page.counter("kivonet_superseded_selections_total",
                 "Selections replaced by a later one before they reached the line", m.superseded);
    page.family("kivonet_replugs_total", "counter", "Serial device losses and restores");
    page.sample("kivonet_replugs_total", "event=\"lost\"", m.replugsLost);
    page.sample("kivonet_replugs_total", "event=\"restored\"", m.replugsRestored);
    page.perFace("kivonet_clients_connected", "gauge", "Clients connected now, by face", m.connected);
    page.perFace("kivonet_refused_connections_total", "counter",
                 "Connections closed by the access rules (--allow), by face", m.refused);
    page.perFace("kivonet_wrong_passwords_total", "counter", "Wrong passwords given, by face", m.wrongPasswords);
    page.family("kivonet_web_requests_total", "counter", "Web requests answered, by status class");
    // Index i is status class i+1, so webRequests[0] is labelled 1xx and webRequests[4] 5xx.
    for (size_t i = 0; i < m.webRequests.size(); ++i)
        page.sample("kivonet_web_requests_total", "code=\"" + std::to_string(i + 1) + "xx\"", m.webRequests[i]);
    char uptime[32];
    // Fixed to three decimals, so 12.5 seconds is written as 12.500.
    std::snprintf(uptime, sizeof uptime, "%.3f", m.uptimeSeconds);
    page.family("kivonet_uptime_seconds", "gauge", "Seconds since the server started");
    page.sample("kivonet_uptime_seconds", "", uptime);
    page.family("kivonet_build_info", "gauge", "The server's version; always 1");
    page.sample("kivonet_build_info", "version=\"" + labelValue(m.version) + "\"", "1");
    return std::move(page).text();
}

}  // namespace web
