// Any bytes a device sends must end as a reply or a link error: never a
// crash, a hang, or another kind of exception escaping the link.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/logging.h"
#include "support/scripted_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        velk::logger()->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;

    const velk::ByteView input(data, size);

    velk::FrameParser parser;
    parser.feed(input);
    while (parser.next()) {
    }

    auto state = std::make_shared<velk::testing::ScriptedPortState>();
    velk::PortObject port;
    port.path = "/dev/fuzz";
    state->ports.push_back({port, velk::protocol::VELK_VID, velk::protocol::VELK_PID});
    // Each request releases the next chunk of the input as the device's
    // answer; a chunk's first byte says how long it is.
    std::size_t offset = 0;
    state->on_write = [input, offset](velk::testing::ScriptedPortState& port,
                                      const velk::Bytes&) mutable {
        if (offset >= input.size()) {
            return;
        }
        const std::size_t length = std::min<std::size_t>(input[offset], input.size() - offset - 1);
        port.queue(input.subspan(offset + 1, length));
        offset += 1 + length;
    };
    velk::VelkConnect link(std::make_unique<velk::testing::ScriptedAdapter>(state));
    link.find_and_connect();
    for (int i = 0; i < 8 && link.is_connect(); ++i) {
        try {
            link.exchange(3, {}, {.retry = 1, .is_silent = (i % 2) == 1});
        } catch (const velk::VelkConnectError&) {
        } catch (const velk::VelkConnectGotErrorCode&) {
        }
    }
    return 0;
}
