// Helpers for the command-set tests: a link over the scripted port whose
// replies are chosen per written frame, a capture of the log and of the
// progress stream, and temporary files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/output.h"
#include "support/log_capture.h"
#include "support/scripted_adapter.h"
#include "support/temp_dir.h"

namespace velk::testing {

inline Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct Request {
    int command = 0;
    Bytes payload;
};

// What the scripted device does with one request: the reply frames to queue
// (none = the device stays silent, so the link times out).
using Handler = std::function<std::vector<Bytes>(const Request& request, int seen)>;

inline Bytes reply_frame(int command, ByteView payload = {}) {
    return build_frame(command, payload);
}
inline Bytes error_frame(ByteView code) {
    return build_frame(VelkConnect::COMMAND_ERROR, code);
}

// A link opened over the scripted port. Every request after the name request
// is recorded; a command without a handler gets an empty reply with its own
// code.
class ScriptedLink {
public:
    explicit ScriptedLink(std::string device_name = "Velk Tank")
        : state_(std::make_shared<ScriptedPortState>()), name_(std::move(device_name)) {
        PortInfo port;
        port.port_obj.path = "/dev/scripted0";
        port.vid = VelkConnect::VELK_VID;
        port.pid = VelkConnect::VELK_PID;
        state_->ports.push_back(port);
        state_->on_write = [this](ScriptedPortState& state, const Bytes& written) {
            parser_.feed(written);
            while (auto frame = parser_.next()) {
                on_frame(state, *frame);
            }
        };
        link_ = std::make_unique<VelkConnect>(std::make_unique<ScriptedAdapter>(state_));
        const bool opened = link_->find_and_connect();
        EXPECT_TRUE(opened) << "scripted link did not open";
        opening_ = false;
    }

    // The port's write hook refers back to this object.
    ScriptedLink(const ScriptedLink&) = delete;
    ScriptedLink& operator=(const ScriptedLink&) = delete;

    VelkConnect& link() { return *link_; }
    ScriptedPortState& port() { return *state_; }
    const std::vector<Request>& requests() const { return requests_; }

    // Replies to `command` with the frames the handler returns.
    void on(int command, Handler handler) { handlers_[command] = std::move(handler); }
    // Replies to `command` with one frame of the same code and this payload.
    void reply(int command, Bytes payload) {
        on(command, [command, payload](const Request&, int) {
            return std::vector<Bytes>{reply_frame(command, payload)};
        });
    }
    // The device ignores the first `count` requests of `command`.
    void silent_first(int command, int count, Bytes payload = {}) {
        on(command, [command, count, payload](const Request&, int seen) {
            if (seen <= count) {
                return std::vector<Bytes>{};
            }
            return std::vector<Bytes>{reply_frame(command, payload)};
        });
    }

    std::vector<Request> requests_of(int command) const {
        std::vector<Request> out;
        for (const auto& request : requests_) {
            if (request.command == command) {
                out.push_back(request);
            }
        }
        return out;
    }

private:
    void on_frame(ScriptedPortState& state, const Frame& frame) {
        EXPECT_TRUE(frame.checksum_ok()) << "host wrote a frame with a bad checksum";
        const Request request{frame.command, frame.payload};
        const bool name_request = request.command == VelkConnect::COMMAND_GET_NAME;
        if (opening_ && name_request) {
            state.queue(reply_frame(request.command, as_bytes(name_)));
            return;
        }
        requests_.push_back(request);
        const int seen = ++seen_[request.command];
        const auto found = handlers_.find(request.command);
        if (found == handlers_.end()) {
            state.queue(reply_frame(request.command, name_request ? as_bytes(name_) : ByteView{}));
            return;
        }
        for (const Bytes& reply : found->second(request, seen)) {
            state.queue(reply);
        }
    }
    std::shared_ptr<ScriptedPortState> state_;
    std::string name_;
    FrameParser parser_;
    std::unique_ptr<VelkConnect> link_;
    bool opening_ = true;  // the name request of find_and_connect is not recorded
    std::vector<Request> requests_;
    std::map<int, Handler> handlers_;
    std::map<int, int> seen_;
};

// Redirects standard output, where the library's default progress and trace
// lines go, into a string while alive.
class OutputCapture {
public:
    OutputCapture() : previous_(std::cout.rdbuf(stream_.rdbuf())) {}
    ~OutputCapture() { std::cout.rdbuf(previous_); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::streambuf* previous_;
};

// Bytes 0, 1, 2, ... (mod 256): easy to spot out of place.
inline Bytes counting_bytes(std::size_t count, std::uint8_t start = 0) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(start + i);
    }
    return out;
}

}  // namespace velk::testing
