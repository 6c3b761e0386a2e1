// The link's long wait, on the real port: receive_wait's default limit is
// the erase time, 30 seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "connect/connect.h"
#include "support/pty_peer.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

TEST(LinkSlow, ReceiveWaitAgainstASilentDeviceGivesUpAfterItsLimit) {
    velk::testing::PtyPeer peer;
    peer.serve([](velk::testing::PtyPeer& p, const Frame& f) {
        if (f.command == VelkConnect::COMMAND_GET_NAME) {
            p.reply(f.command, as_bytes("Velk Bootloader"));
        }
    });
    VelkConnect con(AdapterKind::PlainSerial, fixed_ports({peer.slave_path()}));
    ASSERT_TRUE(con.find_and_connect());

    con.send(210);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(con.receive_wait(), VelkConnectResponseTimoutError);
    // It keeps waiting through the one-second read timeouts up to its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(con.is_connect());
}

}  // namespace
