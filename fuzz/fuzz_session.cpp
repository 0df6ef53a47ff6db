// One client session fed arbitrary bytes: the real ClientSocket reads them through the real line reader
// (over an in-memory connection, so no socket is made), with the real selector driver behind a hub whose
// serial port is a recording double. A reference model of the line protocol, run over the same bytes,
// says which replies and which serial bytes must come out; both must match exactly, and the session must
// end on its own once the client has finished sending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ClientSocket.h"
#include "app/Events.h"
#include "app/KIVO.h"
#include "app/KIVO16.h"
#include "app/LocalCAM.h"
#include "app/SerOutPort.h"
#include "fuzz/FuzzInput.h"
#include "net/Net.h"

namespace {

// Records every command the hub sends, at once (no 50 ms pacing).
class RecordingPort : public SerOutPort {
public:
    RecordingPort() : SerOutPort(NoPort{}) {}
    Sent send(const std::vector<uint8_t>& cmd, const WriteCall& call) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.insert(sent.end(), cmd.begin(), cmd.end());
        }
        if (call.written) call.written(cmd);
        return {true, false, {}};
    }
    int GetSerError() override { return 0; }
    std::vector<uint8_t> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        out.swap(sent);
        return out;
    }
    std::mutex mutex;
    std::vector<uint8_t> sent;
};

RecordingPort* recorder = nullptr;

// The client's side of an in-memory connection: the input is handed out in pieces of changing size
// (so that line ends fall across reads), and the replies are kept.
struct Client {
    std::mutex mutex;
    std::string input;
    size_t pos = 0;
    size_t piece = 0;
    std::string replies;
    bool shut = false;
};

class MemoryStream : public net::Connection::Stream {
public:
    explicit MemoryStream(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    long receive(char* data, std::size_t size) override {
        static constexpr size_t pieces[] = {4096, 1, 3, 64, 2, 17};
        std::lock_guard<std::mutex> lock(client_->mutex);
        if (client_->shut) return 0;
        const size_t n = std::min({size, client_->input.size() - client_->pos,
                                   pieces[client_->piece++ % std::size(pieces)]});
        std::memcpy(data, client_->input.data() + client_->pos, n);
        client_->pos += n;
        return static_cast<long>(n);
    }
    long send(const char* data, std::size_t size) override {
        std::lock_guard<std::mutex> lock(client_->mutex);
        if (client_->shut) return -1;
        client_->replies.append(data, size);
        return static_cast<long>(size);
    }
    void shutdown() override {
        std::lock_guard<std::mutex> lock(client_->mutex);
        client_->shut = true;
    }

private:
    const std::shared_ptr<Client> client_;
};

struct World {
    std::unique_ptr<LocalCAM> hub;
};

World& world() {
    static World* w = [] {
        // No name lookups: sessions are made here.
        net::setResolverForTesting([](const std::string&) { return std::optional<std::string>("fuzz/127.0.0.1"); });
        KIVO::autoaccept = false;
        LocalCAM::serOutPortFactory = [](const std::string&, const std::string&, int, int, int,
                                         const std::string&, const std::string&) {
            auto port = std::make_unique<RecordingPort>();
            recorder = port.get();
            return std::unique_ptr<SerOutPort>(std::move(port));
        };
        auto* made = new World;
        made->hub = std::make_unique<LocalCAM>("COM1", "KIVO16", 0, 9600, 8, 1, "None", "None");
        KIVO::scam = made->hub.get();
        return made;
    }();
    return *w;
}

// What the session must do with the bytes, line by line.
struct Expected {
    std::vector<std::string> replies{"OK"};
    std::vector<uint8_t> serial;
};

Expected model(const std::string& bytes, const std::string& password) {
    Expected out;
    int outmode = 2;
    bool passwordok = true;
    int to = 0;
    auto select = [&](int n) {
        const uint8_t input = static_cast<uint8_t>(n);
        if (outmode == 0 || outmode == 2) out.serial.insert(out.serial.end(), {0xFE, 0x01, input});
        if (outmode == 1 || outmode == 2) out.serial.insert(out.serial.end(), {0xFE, 0x02, input});
    };
    size_t pos = 0;
    while (true) {
        // Line reader: a line ends with LF, CR or CR LF; the last unfinished line counts at the end.
        if (pos >= bytes.size()) return out;
        const size_t end = bytes.find_first_of("\r\n", pos);
        std::string line = bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.size() > ClientSocket::maxLineLength) return out;
        if (end == std::string::npos) {
            pos = bytes.size();
        } else {
            pos = end + 1;
            if (bytes[end] == '\r' && pos < bytes.size() && bytes[pos] == '\n') ++pos;
        }
        if (line.empty() || line == "Close" || line == "KILL") return out;
        if (line.compare(0, 3, "TO=") == 0) {
            if (auto m = ClientSocket::parseDecimal(line.substr(3)); m && *m <= 35791) to = *m;
        }
        if (line.compare(0, 3, "PWD") == 0) {
            passwordok = line.substr(3) == password;
            if (passwordok) {
                out.replies.push_back("Password/Connection Accepted!");
                if (to > 0) out.replies.push_back("Available Time: " + std::to_string(to) + " Minutes");
            }
        }
        if (!passwordok) {
            out.replies.push_back("Password/Connection Rejected!");
            out.replies.push_back("CLOSE");
            return out;
        }
        if (line.size() > 2 && line.compare(0, 2, "0x") == 0) {
            const auto raw = KIVO::S2BS(line.substr(2));
            out.serial.insert(out.serial.end(), raw.begin(), raw.end());
        }
        for (int n = 1; n <= 16; ++n)
            if (line == "Set" + std::to_string(n)) select(n);
        if (line == "Out1") outmode = 0;
        if (line == "Out2") outmode = 1;
        if (line == "Out3") outmode = 2;
    }
}

std::vector<std::string> splitReplies(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        fuzz::check(end != std::string::npos, "reply without CR LF", text.substr(pos));
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    KIVO::to = 0;
    KIVO16::outmode = 2;
    w.hub->logins().clear();  // each input is a first attempt: the model knows no earlier ones
    recorder->take();

    auto client = std::make_shared<Client>();
    client->input = bytes;
    auto threads = std::make_shared<SessionThreads>();
    auto session = std::make_shared<ClientSocket>(
        *w.hub,
        [client] { return std::make_unique<net::Connection>(std::make_unique<MemoryStream>(client), "127.0.0.1:40000"); },
        threads);
    // The session thread's body, run on this thread: a thread a run would cost more than the session
    // (and its late frees would set the leak checker scanning after every input).
    session->run();
    session.reset();
    // The session's events are delivered (and freed) before the input ends, or the leak checker would
    // scan after every input.
    w.hub->events().flush();
    std::string received;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        received = client->replies;
    }

    const Expected expected = model(bytes, KIVO::password.get());
    const std::vector<std::string> replies = splitReplies(received);
    fuzz::check(replies == expected.replies, "replies differ from the protocol", received);
    fuzz::check(recorder->take() == expected.serial, "serial bytes differ from the commands sent");
    return 0;
}
