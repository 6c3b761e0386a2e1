// An in-memory port for the link's logic: replies are scripted per written
// frame, reads take what is queued and never wait. Not a replacement for the
// real port path; that is tested on a pseudo-terminal.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "connect/interfaces/common.h"

namespace velk::testing {

struct ScriptedPortState {
    std::vector<PortInfo> ports;
    std::vector<std::string> refuse_open;  // paths whose open fails
    std::string open_path;                 // last opened
    int opens = 0;
    int closes = 0;
    std::deque<std::uint8_t> input;  // what reads will return
    std::vector<Bytes> writes;       // every write, in order
    int write_calls = 0;             // write attempts, failed ones included
    // Called after each write with the written bytes; usually queues a reply.
    std::function<void(ScriptedPortState&, const Bytes&)> on_write;
    // Bytes that "arrive later": a discard_input that waits drops them;
    // otherwise they have arrived by the next write, ahead of its reply.
    std::deque<std::uint8_t> late_input;
    bool fail_writes = false;
    bool fail_reads = false;

    void queue(ByteView bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
};

class ScriptedAdapter : public SerialAdapter {
public:
    explicit ScriptedAdapter(std::shared_ptr<ScriptedPortState> state) : s_(std::move(state)) {}

    std::vector<PortInfo> get_devices() override { return s_->ports; }
    bool connect(const PortObject& port, std::chrono::milliseconds) override {
        for (const auto& refused : s_->refuse_open) {
            if (refused == port.path) {
                return false;
            }
        }
        s_->open_path = port.path;
        ++s_->opens;
        return true;
    }
    void close() override { ++s_->closes; }
    void clear() override { s_->input.clear(); }
    Bytes read(std::size_t size) override {
        if (s_->fail_reads) {
            throw SerialPortError("Input/output error");
        }
        Bytes out;
        while (out.size() < size && !s_->input.empty()) {
            out.push_back(s_->input.front());
            s_->input.pop_front();
        }
        return out;
    }
    void write(ByteView data) override {
        ++s_->write_calls;
        if (s_->fail_writes) {
            throw SerialPortError("Input/output error");
        }
        s_->input.insert(s_->input.end(), s_->late_input.begin(), s_->late_input.end());
        s_->late_input.clear();
        s_->writes.emplace_back(data.begin(), data.end());
        if (s_->on_write) {
            s_->on_write(*s_, s_->writes.back());
        }
    }
    Bytes readline() override {
        Bytes out;
        while (!s_->input.empty()) {
            out.push_back(s_->input.front());
            s_->input.pop_front();
            if (out.back() == '\n') {
                break;
            }
        }
        return out;
    }
    void set_timeout(std::chrono::milliseconds) override {}
    std::size_t discard_input(std::chrono::milliseconds quiet) override {
        std::size_t count = s_->input.size();
        s_->input.clear();
        if (quiet.count() > 0) {
            count += s_->late_input.size();
            s_->late_input.clear();
        }
        return count;
    }

private:
    std::shared_ptr<ScriptedPortState> s_;
};

}  // namespace velk::testing
