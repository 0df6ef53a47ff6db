/*
 * Keeps the process's one set of counters and maps a record source name to the face whose
 * selection count it bumps; sources of no face go uncounted.
 */
#include "app/Counters.h"

#include "app/Routing.h"

namespace monitor {

Counters& counters() {
    static Counters* const all = new Counters;  // never freed: counted into until the process ends
    return *all;
}

std::optional<Face> faceOfSource(std::string_view source) {
    // At position 0 substr never throws: a source shorter than the prefix is compared whole and
    // fails to match.
    const auto starts = [source](std::string_view prefix) { return source.substr(0, prefix.size()) == prefix; };
    if (starts("client ")) return Face::Line;
    if (starts("web ")) return Face::Web;
    if (starts("router ")) return Face::Router;
    if (source == "window") return Face::Window;
    if (starts("mqtt ")) return Face::Mqtt;
    return std::nullopt;
}

void countSelection(std::string_view who) {
    if (const auto face = faceOfSource(who)) bump(counters().selections, *face);
}

void countSelection() { countSelection(Routing::Source::current()); }

}  // namespace monitor
