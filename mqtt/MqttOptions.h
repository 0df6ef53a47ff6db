#pragma once
// The MQTT face's own options, checked as the command line is read: the broker's address, the
// server's ID on the broker and the topic prefixes.
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct Url {
    bool tls = false;
    std::string host;
    int port = 1883;
};

namespace detail {

// A decimal number of at most `digits` digits; nullopt for anything else.
inline std::optional<int> smallNumber(std::string_view text, std::size_t digits) {
    if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace detail

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 by default; [v6] for an IPv6 address).
// Nullopt, with the reason in `why`, for anything else.
inline std::optional<Url> parseUrl(std::string_view text, std::string& why) {
    Url url;
    if (text.rfind("mqtt://", 0) == 0) {
        text.remove_prefix(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        text.remove_prefix(8);
        url.tls = true;
        url.port = 8883;
    } else {
        why = "it starts with mqtt:// or mqtts://";
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            why = "an IPv6 address in brackets lacks its ']'";
            return std::nullopt;
        }
        url.host = std::string(text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        if (!text.empty() && text.front() != ':') {
            why = "only a port may follow the host";
            return std::nullopt;
        }
        if (!text.empty()) port = text.substr(1);
    } else {
        const std::size_t colon = text.find(':');
        url.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
        if (colon != std::string_view::npos && port.empty()) port = "x";
    }
    if (url.host.empty() || url.host.size() > 253 ||
        url.host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
        why = "no host name or address";
        return std::nullopt;
    }
    if (!port.empty()) {
        const auto n = detail::smallNumber(port, 5);
        if (!n || *n < 1 || *n > 65535) {
            why = "the port is a number from 1 to 65535";
            return std::nullopt;
        }
        url.port = *n;
    }
    return url;
}

// "mqtt://HOST:PORT".
inline std::string formatUrl(const Url& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + url.host + "]" : url.host) + ":" +
           std::to_string(url.port);
}

// An ID: 1 to 64 letters, digits, '-' and '_'.
inline bool validId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The server's unique ID as an ID: lower case.
inline std::string defaultId(std::string_view uniqueId) {
    std::string id;
    for (const char c : uniqueId) id += detail::lower(c);
    return validId(id) ? id : "kivonet";
}

// A topic prefix: 1 to 128 bytes, no wildcard ('+', '#'), no NUL, neither starting nor ending with
// '/', no empty level.
inline bool validPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > 128 || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string_view::npos) return false;
    for (const char c : prefix)
        if (c == '+' || c == '#' || c == '\0') return false;
    return true;
}

}  // namespace mqtt
