// The real `velk` on a terminal of its own (a pseudo-terminal as its
// controlling terminal, stdout and stderr both on it), pressed Ctrl+C as a
// person presses it: the terminal echoes "^C" and sends SIGINT. What is left
// on the screen is worked out from the bytes written, by a small terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/emulated_device.h"
#include "velk_process.h"

using namespace std::chrono_literals;
using velk::testing::run_velk;
using velk::testing::SimProcess;
using velk::testing::VelkRun;

namespace {

// The screen a terminal shows after the bytes: printable characters, CR,
// LF, and the sequences the tool writes (cursor up, erase in line and in
// display). No wrapping: the terminal is wider than any line.
class Screen {
public:
    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (
                    end < bytes.size() &&
                    (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) {
                    ++end;
                }
                if (end >= bytes.size()) {
                    break;
                }
                const std::string digits = bytes.substr(i + 2, end - i - 2);
                escape(bytes[end], digits.empty() ? 0 : std::stoi(digits));
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                ++row_;
            } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
                // A UTF-8 continuation byte: part of the character before.
                if (column_ > 0) {
                    line().at(column_ - 1) += c;
                }
            } else {
                auto& cells = line();
                if (cells.size() <= column_) {
                    cells.resize(column_ + 1, " ");
                }
                cells[column_] = std::string(1, c);
                ++column_;
            }
        }
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& cells : rows_) {
            std::string text;
            for (const auto& cell : cells) {
                text += cell;
            }
            out.push_back(text);
        }
        return out;
    }

    std::string text() const {
        std::string out;
        for (const auto& line : lines()) {
            out += line + "\n";
        }
        return out;
    }

private:
    std::vector<std::string>& line() {
        if (rows_.size() <= row_) {
            rows_.resize(row_ + 1);
        }
        return rows_[row_];
    }

    void escape(char final, int number) {
        switch (final) {
            case 'A':
                row_ -= std::min(row_, static_cast<std::size_t>(std::max(number, 1)));
                break;
            case 'K':
                if (number == 2) {
                    line().clear();
                } else if (line().size() > column_) {
                    line().resize(column_);
                }
                break;
            case 'J':
                if (line().size() > column_) {
                    line().resize(column_);
                }
                if (rows_.size() > row_ + 1) {
                    rows_.resize(row_ + 1);
                }
                break;
            default:
                break;
        }
    }

    std::vector<std::vector<std::string>> rows_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

// `velk ARGS` with a pseudo-terminal as its controlling terminal; ended by
// PID if the test leaves it running.
class TerminalRun {
public:
    explicit TerminalRun(const QStringList& args) {
        std::vector<std::string> words{VELK_CLI_PATH};
        for (const QString& arg : args) {
            words.push_back(arg.toStdString());
        }
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = 250;
        // Everything the child needs is made before the fork: after it, only
        // exec.
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    ~TerminalRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Reads until `text` was written, the program ended or the deadline.
    bool read_until(const std::string& text, std::chrono::milliseconds deadline = 30s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                return output_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Ctrl+C typed at the terminal.
    void press_ctrl_c() {
        const char interrupt = '\x03';
        ASSERT_EQ(::write(master_, &interrupt, 1), 1);
    }

    // Reads to the end of the output; the exit code, or -1.
    int finish() {
        while (read_some(30000)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

private:
    // False at the end of the output (the terminal hung up) or on timeout.
    bool read_some(int timeout_ms) {
        pollfd in{master_, POLLIN, 0};
        if (::poll(&in, 1, timeout_ms) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0) {
            return false;  // EIO once the program closed the terminal
        }
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
};

class CliTerminalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    void start_units(int count) {
        sim_ = std::make_unique<SimProcess>(
            velk::testing::quick_sim_args(QStringLiteral("tank"), link(1).chopped(2)) +
                QStringList{"--count", QString::number(count), "--latency", "211=2", "--erase-ms",
                            "50"},
            link(count));
        ASSERT_TRUE(sim_->wait_present(10s)) << sim_->output().toStdString();
    }

    QString link(int number) const { return dir_.filePath(QString("v-%1").arg(number)); }

    QStringList ports(int count) const {
        QStringList args;
        for (int number = 1; number <= count; ++number) {
            args << "--port" << link(number);
        }
        return args;
    }

    QString firmware(int size) {
        const QString image = dir_.filePath("app.bin");
        QFile out(image);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, '\x3c'));
        out.close();
        const QString file = dir_.filePath("app.velkf");
        const VelkRun packed = run_velk({"pack", image, "-o", file});
        EXPECT_EQ(packed.exit_code, 0) << packed.describe();
        return file;
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

bool starts_with(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// Ctrl+C while the board redraws: the note starts its line, no "^C" is
// left on the screen, and the verdicts stand each on a line of its own.
TEST_F(CliTerminalTest, FlashAllLeavesNoEchoedCharactersAroundTheBoard) {
    start_units(2);
    TerminalRun velk(ports(2) + QStringList{"flash", "--all", firmware(8 * 1024)});
    ASSERT_TRUE(velk.started());
    ASSERT_TRUE(velk.read_until("Write firmware")) << velk.output();
    velk.press_ctrl_c();
    ASSERT_TRUE(velk.read_until("Ctrl+C again stops them")) << velk.output();
    EXPECT_EQ(velk.finish(), 0) << velk.output();
    ASSERT_NE(velk.output().find("^C"), std::string::npos) << "the terminal echoed nothing";
    Screen screen;
    screen.feed(velk.output());
    const std::string shown = screen.text();
    EXPECT_EQ(shown.find("^C"), std::string::npos) << shown;
    int notes = 0;
    int verdicts = 0;
    for (const std::string& line : screen.lines()) {
        notes += starts_with(line, "finishing 2 running uploads; Ctrl+C again stops them") ? 1 : 0;
        verdicts += starts_with(line, "PASS  ") ? 1 : 0;
        EXPECT_TRUE(line.find("finishing") == std::string::npos || starts_with(line, "finishing"))
            << shown;
    }
    EXPECT_EQ(notes, 1) << shown;
    EXPECT_EQ(verdicts, 2) << shown;
    EXPECT_EQ(shown.find("Write firmware"), std::string::npos) << "the board went: " << shown;
}

// The station ended by Ctrl+C while a unit is written: the note and the
// summary each start their line.
TEST_F(CliTerminalTest, StationNoteAndSummaryStartTheirLinesAfterCtrlC) {
    start_units(1);
    TerminalRun velk(ports(1) + QStringList{"station", firmware(8 * 1024)});
    ASSERT_TRUE(velk.started());
    ASSERT_TRUE(velk.read_until("Write firmware")) << velk.output();
    velk.press_ctrl_c();
    EXPECT_EQ(velk.finish(), 0) << velk.output();
    ASSERT_NE(velk.output().find("^C"), std::string::npos) << "the terminal echoed nothing";
    Screen screen;
    screen.feed(velk.output());
    const std::string shown = screen.text();
    EXPECT_EQ(shown.find("^C"), std::string::npos) << shown;
    int notes = 0;
    int verdicts = 0;
    int summaries = 0;
    for (const std::string& line : screen.lines()) {
        notes += line == "finishing 1 running upload; Ctrl+C again stops them" ? 1 : 0;
        verdicts += starts_with(line, "PASS  ") ? 1 : 0;
        summaries += line == "summary:" ? 1 : 0;
    }
    EXPECT_EQ(notes, 1) << shown;
    EXPECT_EQ(verdicts, 1) << shown;
    EXPECT_EQ(summaries, 1) << shown;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
