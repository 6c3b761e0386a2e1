// The wait after a restart ends on the port: once the occupant read before
// the restart has gone or another has taken its place, at once; where the
// port cannot tell, only at the longest wait.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/port_watch.h"

using namespace velk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

struct Case {
    const char* name;
    // What the restart does to the port: called after the watch was taken.
    std::function<void(const fs::path& dir, const fs::path& port)> restart;
    bool restarted;
};

class PortWatchTest : public ::testing::TestWithParam<Case> {};

TEST_P(PortWatchTest, TellsWhetherTheOccupantChanged) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path dir = tmp.path().toStdString();
    make_file(dir / "node0");
    make_file(dir / "node1");
    const fs::path port = dir / "port";
    fs::create_symlink(dir / "node0", port);

    const PortWatch watch(port.string());
    EXPECT_FALSE(watch.restarted()) << "nothing happened yet";
    GetParam().restart(dir, port);
    EXPECT_EQ(watch.restarted(), GetParam().restarted);

    // The longest wait bounds what the port does not end: the sleeper is
    // asked exactly as long as nothing changed, never when it did.
    int sleeps = 0;
    const bool stopped = watch.await_restart(30ms, [&](std::chrono::milliseconds step) {
        EXPECT_LE(step, 30ms);
        ++sleeps;
        return false;
    });
    EXPECT_FALSE(stopped);
    if (GetParam().restarted) {
        EXPECT_EQ(sleeps, 0);
    } else {
        EXPECT_GT(sleeps, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, PortWatchTest,
    ::testing::Values(Case{"nothing_changed", [](const fs::path&, const fs::path&) {}, false},
                      Case{"port_gone",
                           [](const fs::path&, const fs::path& port) { fs::remove(port); }, true},
                      Case{"link_pointed_elsewhere",
                           [](const fs::path& dir, const fs::path& port) {
                               fs::remove(port);
                               fs::create_symlink(dir / "node1", port);
                           },
                           true},
                      Case{"node_made_anew",
                           [](const fs::path& dir, const fs::path&) {
                               // The same link to a node that went and came back: a
                               // new node, as an enumeration makes.
                               fs::remove(dir / "node0");
                               make_file(dir / "node0");
                           },
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortWatch, APortGoneBeforeTheWatchRestartedOnceItIsBack) {
    QTemporaryDir tmp;
    const fs::path port = fs::path(tmp.path().toStdString()) / "port";
    const PortWatch watch(port.string());
    EXPECT_FALSE(watch.restarted());
    make_file(port);
    EXPECT_TRUE(watch.restarted());
}

TEST(PortWatch, WithoutAPathOnlyTheLongestWaitEndsIt) {
    const PortWatch watch;
    EXPECT_FALSE(watch.restarted());
    std::chrono::milliseconds slept{0};
    EXPECT_FALSE(watch.await_restart(25ms, [&](std::chrono::milliseconds step) {
        slept += step;
        return false;
    }));
    EXPECT_GE(slept.count(), 1);
}

TEST(PortWatch, AStopEndsTheWaitAndIsReported) {
    const PortWatch watch;
    int sleeps = 0;
    EXPECT_TRUE(watch.await_restart(10s, [&](std::chrono::milliseconds) {
        ++sleeps;
        return true;
    }));
    EXPECT_EQ(sleeps, 1);
}

}  // namespace
