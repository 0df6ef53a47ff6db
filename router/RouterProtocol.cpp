/*
 * Implements the text side of the router protocol, whose blocks are a header line, body lines and
 * a blank line. BlockReader splits incoming bytes into such blocks within limits on line and block
 * size. Session answers each block: a header with an empty body asks for that block of the current
 * state, and a header with lines asks to change routes, labels or locks. text:: builds the full
 * dump sent in the greeting and the update blocks for a list of changes. Wire indexes are 0-based
 * while Routing's are 1-based, so every conversion adds or subtracts one.
 */
#include "router/RouterProtocol.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

namespace router {

namespace {

constexpr std::string_view kPreamble = "PROTOCOL PREAMBLE:";
constexpr std::string_view kDevice = "VIDEOHUB DEVICE:";
constexpr std::string_view kInputLabels = "INPUT LABELS:";
constexpr std::string_view kOutputLabels = "OUTPUT LABELS:";
constexpr std::string_view kLocks = "VIDEO OUTPUT LOCKS:";
constexpr std::string_view kRouting = "VIDEO OUTPUT ROUTING:";
constexpr std::string_view kConfiguration = "CONFIGURATION:";
constexpr std::string_view kEndPrelude = "END PRELUDE:";
constexpr std::string_view kInputStatus = "VIDEO INPUT STATUS:";
constexpr std::string_view kOutputStatus = "VIDEO OUTPUT STATUS:";
constexpr std::string_view kPing = "PING:";
// Clients of before 2024 ping without the colon.
constexpr std::string_view kBarePing = "PING";

// A 0-based index below `count`: decimal digits only, no sign, no blanks.
std::optional<int> parseIndex(std::string_view text, int count) {
    // More than four digits is refused before any digit is added up, so the value stays far below
    // int overflow; leading zeros pass, so "007" with count 16 gives 7.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The count itself is out of range: "16" with count 16 gives nullopt.
    if (value >= count) return std::nullopt;
    return value;
}

// "first rest": splits at the first blank; the rest keeps its own blanks.
std::pair<std::string_view, std::string_view> splitFirst(std::string_view line) {
    // Only a space splits; a tab stays in the first part, so "3\t5" is a single token that
    // parseIndex then refuses.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {line, {}};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// No owner (0) shows as U, the viewer's own lock as O and anyone else's as L, so each client sees
// its own locks differently from everyone else's.
char lockLetter(const Routing::State& state, int output0, Routing::ClientId viewer) {
    const Routing::ClientId owner = state.lockOwner[static_cast<size_t>(output0)];
    if (owner == 0) return 'U';
    return owner == viewer ? 'O' : 'L';
}

std::string header(std::string_view name) {
    std::string out(name);
    out += '\n';
    return out;
}

std::string preambleBlock() { return header(kPreamble) + "Version: 2.8\n\n"; }

std::string deviceBlock(const Routing::State& state, const std::string& friendlyName, bool present) {
    return header(kDevice) + "Device present: " + (present ? "true" : "false") +
           "\nModel name: KIVO16 via KIVONet\nFriendly name: " + friendlyName + "\nUnique ID: " + state.uniqueId +
           "\nVideo inputs: " + std::to_string(Routing::inputs) + "\nVideo processing units: 0\nVideo outputs: " +
           std::to_string(Routing::outputs) + "\nVideo monitoring outputs: 0\nSerial ports: 0\n\n";
}

// One line per port: the 0-based index, a space, then the label as it is, blanks included.
template <size_t N>
std::string labelBlock(std::string_view name, const std::array<std::string, N>& labels) {
    std::string out = header(name);
    for (size_t i = 0; i < N; ++i) out += std::to_string(i) + ' ' + labels[i] + '\n';
    return out + '\n';
}

std::string lockBlock(const Routing::State& state, Routing::ClientId viewer) {
    std::string out = header(kLocks);
    for (int o = 0; o < Routing::outputs; ++o) out += std::to_string(o) + ' ' + lockLetter(state, o, viewer) + '\n';
    return out + '\n';
}

// Outputs whose routing is unknown are left out.
std::string routingBlock(const Routing::State& state) {
    std::string out = header(kRouting);
    for (int o = 0; o < Routing::outputs; ++o) {
        const int input = state.input[static_cast<size_t>(o)];
        if (input >= 1 && input <= Routing::inputs) out += std::to_string(o) + ' ' + std::to_string(input - 1) + '\n';
    }
    return out + '\n';
}

// Every port of the selector is a BNC socket, always there.
std::string statusBlock(std::string_view name, int ports) {
    std::string out = header(name);
    for (int i = 0; i < ports; ++i) out += std::to_string(i) + " BNC\n";
    return out + '\n';
}

std::string configurationBlock() { return header(kConfiguration) + "Take Mode: false\n\n"; }

// The block a header with an empty body asks for; empty when it names none.
std::string requestedBlock(std::string_view name, const Routing::State& state, Routing::ClientId viewer,
                           const std::string& friendlyName, bool present) {
    if (name == kPreamble) return preambleBlock();
    if (name == kDevice) return deviceBlock(state, friendlyName, present);
    if (name == kInputLabels) return labelBlock(kInputLabels, state.inputLabels);
    if (name == kOutputLabels) return labelBlock(kOutputLabels, state.outputLabels);
    if (name == kLocks) return lockBlock(state, viewer);
    if (name == kRouting) return routingBlock(state);
    if (name == kInputStatus) return statusBlock(kInputStatus, Routing::inputs);
    if (name == kOutputStatus) return statusBlock(kOutputStatus, Routing::outputs);
    if (name == kConfiguration) return configurationBlock();
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

BlockReader::Status BlockReader::feed(std::string_view bytes, std::vector<Block>& blocks) {
    // Once status_ is no longer Ok the loop never runs again, so every later feed returns the same
    // error without reading.
    while (status_ == Status::Ok && !bytes.empty()) {
        const auto end = bytes.find('\n');
        // No line end yet: the bytes wait in partial_ for the next feed.
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            // One byte more than a line may hold: the CR of a CR LF end.
            if (partial_.size() > maxLine + 1) status_ = Status::LineTooLong;
            break;
        }
        // A line wholly inside `bytes` is passed as a view, without copying it into partial_.
        if (partial_.empty()) {
            status_ = takeLine(bytes.substr(0, end), blocks);
        } else {
            partial_.append(bytes.substr(0, end));
            status_ = takeLine(partial_, blocks);
            partial_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
    return status_;
}

BlockReader::Status BlockReader::takeLine(std::string_view line, std::vector<Block>& blocks) {
    // Only a CR just before the LF is dropped; a lone CR elsewhere stays part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) return Status::LineTooLong;
    // Blocks are handed out only when their closing blank line arrives; a header without that line
    // stays in block_ across feeds.
    if (line.empty()) {
        // A blank line ends the block; blank lines between blocks mean nothing.
        if (!block_.header.empty()) blocks.push_back(std::exchange(block_, Block{}));
        blockBytes_ = 0;
        return Status::Ok;
    }
    // The +1 counts each line's end, so maxBlock bounds the header and body lines including one
    // end each.
    blockBytes_ += line.size() + 1;
    if (blockBytes_ > maxBlock) return Status::BlockTooLong;
    // Only the header is trimmed; body lines keep their blanks for the request handlers to split.
    if (block_.header.empty())
        block_.header = trimBlanks(line);
    else
        block_.lines.emplace_back(line);
    // A header of blanks only is still a block start.
    if (block_.header.empty()) block_.header = " ";
    return Status::Ok;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The dump after its preamble.
std::string stateBlocks(const Routing::State& state, Routing::ClientId viewer, const std::string& friendlyName,
                        bool present) {
    // Device, labels, locks, routing, statuses and configuration, then END PRELUDE with its blank
    // line.
    return deviceBlock(state, friendlyName, present) + labelBlock(kInputLabels, state.inputLabels) +
           labelBlock(kOutputLabels, state.outputLabels) + lockBlock(state, viewer) + routingBlock(state) +
           statusBlock(kInputStatus, Routing::inputs) + statusBlock(kOutputStatus, Routing::outputs) +
           configurationBlock() + header(kEndPrelude) + '\n';
}

}  // namespace

std::string text::dump(const Routing::State& state, Routing::ClientId viewer, const std::string& friendlyName,
                       bool present) {
    return preambleBlock() + stateBlocks(state, viewer, friendlyName, present);
}

std::string text::device(const Routing::State& state, const std::string& friendlyName, bool present) {
    return deviceBlock(state, friendlyName, present);
}

// The device is always reported present here.
std::string text::redump(const Routing::State& state, Routing::ClientId viewer, const std::string& friendlyName) {
    return stateBlocks(state, viewer, friendlyName, true);
}

std::string text::update(const std::vector<Routing::Change>& changes, const Routing::State& state,
                         Routing::ClientId viewer) {
    // One block per kind, each item once, in the order of the changes.
    std::string routing, inputLabels, outputLabels, locks;
    // Duplicates are found by comparing with every change kept so far, so the same change listed
    // twice yields one line.
    std::vector<Routing::Change> seen;
    for (const Routing::Change& change : changes) {
        bool repeated = false;
        for (const Routing::Change& s : seen) repeated = repeated || s == change;
        if (repeated) continue;
        seen.push_back(change);
        // Change indexes are 1-based; anything outside the range for its kind is skipped.
        const int i = change.index - 1;
        switch (change.kind) {
            case Routing::Kind::Route:
                if (i < 0 || i >= Routing::outputs) break;
                // A route whose input is unknown produces no line.
                if (const int input = state.input[static_cast<size_t>(i)]; input >= 1 && input <= Routing::inputs)
                    routing += std::to_string(i) + ' ' + std::to_string(input - 1) + '\n';
                break;
            case Routing::Kind::InputLabel:
                if (i >= 0 && i < Routing::inputs)
                    inputLabels += std::to_string(i) + ' ' + state.inputLabels[static_cast<size_t>(i)] + '\n';
                break;
            case Routing::Kind::OutputLabel:
                if (i >= 0 && i < Routing::outputs)
                    outputLabels += std::to_string(i) + ' ' + state.outputLabels[static_cast<size_t>(i)] + '\n';
                break;
            case Routing::Kind::Lock:
                if (i >= 0 && i < Routing::outputs) locks += std::to_string(i) + ' ' + lockLetter(state, i, viewer) + '\n';
                break;
            case Routing::Kind::Presets:  // the protocol has no presets
                break;
        }
    }
    std::string out;
    // Blocks always come in this fixed order, whatever the order of the changes, and empty ones
    // are left out.
    for (const auto& [name, body] : {std::pair{kInputLabels, &inputLabels}, std::pair{kOutputLabels, &outputLabels},
                                     std::pair{kLocks, &locks}, std::pair{kRouting, &routing}})
        if (!body->empty()) out += header(name) + *body + '\n';
    return out;
}

// ---------------------------------------------------------------------------------------------

Session::Session(Routing& record, Routing::ClientId id, std::string friendlyName, Submit submit, std::string who,
                 Present present)
    : record_(record),
      id_(id),
      friendlyName_(std::move(friendlyName)),
      who_(std::move(who)),
      submit_(std::move(submit)),
      present_(std::move(present)) {}

std::string Session::greeting() const { return text::dump(record_.state(), id_, friendlyName_, present()); }

// Replies are appended in block order; the status is returned after every completed block has been
// answered.
BlockReader::Status Session::receive(std::string_view bytes, std::string& reply) {
    std::vector<Block> blocks;
    const BlockReader::Status status = reader_.feed(bytes, blocks);
    for (const Block& block : blocks) reply += answer(block);
    return status;
}

std::string Session::answer(const Block& block) {
    // A ping gets ACK whether or not it has body lines.
    if (block.header == kPing || block.header == kBarePing) return std::string(text::ack);
    // An empty body is a query: ACK followed by the block, or NAK for a name with no block.
    if (block.lines.empty()) {
        const std::string requested = requestedBlock(block.header, record_.state(), id_, friendlyName_, present());
        if (requested.empty()) return std::string(text::nak);
        return std::string(text::ack) + requested;
    }
    // Only these four blocks can be changed; any other header with lines gets NAK.
    if (block.header == kRouting) return routingRequest(block);
    if (block.header == kInputLabels) return labelRequest(block, true);
    if (block.header == kOutputLabels) return labelRequest(block, false);
    if (block.header == kLocks) return lockRequest(block);
    return std::string(text::nak);
}

std::string Session::routingRequest(const Block& block) {
    // Every line is checked before anything is sent. Several lines for one output leave the last one:
    // only that selection would stay on the line.
    std::array<int, Routing::outputs> chosen{};
    std::vector<int> order;
    for (const std::string& line : block.lines) {
        const auto [first, rest] = splitFirst(trimBlanks(line));
        const auto output = parseIndex(first, Routing::outputs);
        const auto input = parseIndex(trimBlanks(rest), Routing::inputs);
        // One bad line or one output locked by another client refuses the whole block before
        // anything is submitted.
        if (!output || !input || record_.lockedByOther(*output + 1, id_)) return std::string(text::nak);
        if (chosen[static_cast<size_t>(*output)] == 0) order.push_back(*output);
        chosen[static_cast<size_t>(*output)] = *input + 1;
    }
    std::vector<Selection> selections;
    for (const int o : order) selections.push_back({o + 1, chosen[static_cast<size_t>(o)]});
    // A session without a submit function, or a submission refused, answers NAK.
    if (!submit_ || !submit_(selections)) return std::string(text::nak);
    return std::string(text::ack);
}

std::string Session::labelRequest(const Block& block, bool inputs) {
    const int count = inputs ? Routing::inputs : Routing::outputs;
    // The last label given for an index counts: a block of thousands of lines makes at most one
    // change (one console line, one update to every panel) per index.
    std::map<int, std::string> labels;
    for (const std::string& line : block.lines) {
        // The label is not trimmed, so it keeps its own blanks; a leading space leaves the index
        // empty and the line is refused.
        const auto [first, label] = splitFirst(line);
        const auto index = parseIndex(first, count);
        if (!index || !Routing::validLabel(std::string(label))) return std::string(text::nak);
        // Keyed by the 1-based index, so labels are applied in index order rather than line order.
        labels[*index + 1] = label;
    }
    // Checked above: the record refuses a label only once the server is stopping, and then says so.
    bool taken = true;
    for (const auto& [index, label] : labels)
        taken = (inputs ? record_.setInputLabel(index, label, who_) : record_.setOutputLabel(index, label, who_)) && taken;
    return std::string(taken ? text::ack : text::nak);
}

std::string Session::lockRequest(const Block& block) {
    // As with routes, every line is checked before any lock changes.
    std::vector<std::pair<int, char>> requests;
    for (const std::string& line : block.lines) {
        const auto [first, rest] = splitFirst(trimBlanks(line));
        const auto output = parseIndex(first, Routing::outputs);
        const std::string_view letter = trimBlanks(rest);
        if (!output || (letter != "O" && letter != "U" && letter != "F")) return std::string(text::nak);
        // Taking or giving back a lock another client holds is refused; F frees any lock.
        if (letter != "F" && record_.lockedByOther(*output + 1, id_)) return std::string(text::nak);
        // letter.front() is always O, U or F here, checked just above.
        requests.emplace_back(*output + 1, letter.front());
    }
    // O takes the lock for this client, U gives back this client's lock, F frees the lock whoever
    // holds it, in the name of who_.
    for (const auto& [output, letter] : requests) {
        if (letter == 'O')
            record_.lock(output, id_);
        else if (letter == 'U')
            record_.unlock(output, id_);
        else
            record_.forceUnlock(output, who_);
    }
    return std::string(text::ack);
}

}  // namespace router
