#pragma once
// The web face of a running hub: the hub as the web API sees it, and the web server that follows
// the hub's changes (routing record, status line, serial line, line-protocol client).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/WebApi.h"
#include "web/WebServer.h"

class LocalCAM;
namespace events {
class Subscription;
}

namespace web {

class HubBackend : public Backend {
public:
    explicit HubBackend(LocalCAM& hub);
    RouteResult route(int output, int input, const std::string& who) override;
    bool setLabel(bool input, int index, const std::string& label, const std::string& who) override;
    Snapshot snapshot() override;
    PresetResult createPreset(const PresetBody& body, const std::string& who) override;
    PresetResult changePreset(const std::string& name, const PresetBody& body, const std::string& who) override;
    PresetResult deletePreset(const std::string& name, const std::string& who) override;
    RouteResult recallPreset(const std::string& name, const std::string& who) override;
    bool passwordMatches(const std::string& given) override;
    std::size_t passwordStamp() override;
    HealthSample health() override;
    MetricsSample metrics() override;
    std::optional<std::string> forceUnlock(int output, const std::string& who) override;
    RouteResult resend(const std::string& who, std::string& sent) override;

private:
    LocalCAM& hub_;
};

class WebFace {
public:
    // Starts serving the hub's page on `port` (0: any free port) at the access policy's listen
    // address; nullptr with `error` set when the port cannot be bound. Console lines go to
    // `console` (default: the program's console).
    // `tokenFile`: the file of API tokens (read now and on reloadTokens()); "" for none.
    static std::unique_ptr<WebFace> start(LocalCAM& hub, int port, std::string& error,
                                          WebServer::Options options = {},
                                          Api::Console console = nullptr, std::string tokenFile = {});
    ~WebFace();  // stops following the hub, then stops the server
    WebFace(const WebFace&) = delete;
    WebFace& operator=(const WebFace&) = delete;

    WebServer& server() { return *server_; }
    // Reads the token file again (--token-file; nothing without one), with its console lines.
    void reloadTokens();
    int port() const { return server_->port(); }

private:
    WebFace(LocalCAM& hub, WebServer::Options options, Api::Console console, std::string tokenFile);
    Api::Console console_;

    LocalCAM& hub_;
    std::string tokenFile_;
    HubBackend backend_;
    std::unique_ptr<WebServer> server_;
    std::unique_ptr<events::Subscription> changes_;
};

}  // namespace web
