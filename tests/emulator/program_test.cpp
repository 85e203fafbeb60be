// The rn8209-emu program as a user starts it: slave path on stdout, frames on the pty,
// commands on stdin, a clean exit on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <string>

#include "emu_fixture.h"
#include "support/exec_program.h"

extern char **environ;

namespace rn8209_test {
namespace {

// Runs the program with its stdin and stdout on pipes.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), RN8209_EMU_PROGRAM);
        args = command_for(args);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stdin_);
        close(stdout_);
    }

    // One line of the program's standard output ("" when none comes within a few seconds).
    std::string line() {
        std::string s;
        char c = 0;
        while (wait_readable(stdout_) && ::read(stdout_, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    void command(const std::string &text) { send(text + "\n"); }
    void send(const std::string &text) {
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Ends the program's standard input, as the end of a piped script does.
    void close_stdin() {
        close(stdin_);
        stdin_ = -1;
    }
    // Runs "show" and returns its output. The program handles stdin in order, so every command
    // sent before has been applied when this returns.
    std::string show() {
        command("show");
        std::string out;
        for (std::string l = line(); !l.empty(); l = line()) {
            out += l + "\n";
            if (l.rfind("frames served", 0) == 0)
                break;
        }
        return out;
    }
    // Sends SIGTERM and returns the exit status, or -1 when it did not exit normally.
    int terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0; }

    static bool wait_readable(int fd, int timeout_ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Opens a slave path raw, the way a serial user sees the chip: at the emulator's start-up
// line, 9600 8N1, unless set to another.
class Line {
  public:
    explicit Line(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    void set(speed_t speed, tcflag_t parity) {
        termios t{};
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        cfsetspeed(&t, speed);
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD)) | parity;
        t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(INPCK)) | (parity != 0 ? INPCK : 0);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    ~Line() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    // Writes a frame and collects up to want reply bytes, waiting at most timeout_ms for each.
    Bytes transact(const Bytes &out, size_t want, int timeout_ms = 5000) {
        EXPECT_EQ(::write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        Bytes in;
        std::array<uint8_t, 16> buf{};
        while (in.size() < want && Program::wait_readable(fd_, timeout_ms)) {
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0)
                break;
            in.insert(in.end(), buf.begin(), buf.begin() + n);
        }
        return in;
    }

  private:
    int fd_;
};

TEST(ProgramTest, AnswersAReadCommandOnItsSlave) {
    Program program({});
    ASSERT_TRUE(program.started());
    const std::string path = program.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Line line(path);
    ASSERT_TRUE(line.is_open());
    EXPECT_EQ(line.transact(read_frame(RN8209_REG_DEVICE_ID), 4), kDeviceIdReply);
    EXPECT_EQ(program.terminate(), 0);
}

TEST(ProgramTest, LinkPointsAtTheSlaveAndGoesAwayOnExit) {
    const std::string link = ::testing::TempDir() + "rn8209-emu-link-" + std::to_string(getpid());
    Program program({"--link", link});
    ASSERT_TRUE(program.started());
    ASSERT_FALSE(program.line().empty());
    Line line(link);
    ASSERT_TRUE(line.is_open());
    EXPECT_EQ(line.transact(read_frame(RN8209_REG_PULSE_CONST), 3),
              reply_frame(RN8209_REG_PULSE_CONST, 0x1000));
    EXPECT_EQ(program.terminate(), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0);
}

TEST(ProgramTest, OptionsAndStdinCommandsSetTheOperatingPoint) {
    Program program({"--voltage", "110", "--vf=0.22"});
    ASSERT_TRUE(program.started());
    Line line(program.line());
    ASSERT_TRUE(line.is_open());
    // SYSCON 0: gU 1. U_reg = U * (vf / 220) * 2^23.
    const auto expect_voltage = [&](double u, double vf) {
        const auto v = static_cast<uint32_t>(std::lround(u * (vf / 220) * 8388608.0));
        return reply_frame(RN8209_REG_VOLTAGE_RMS, v);
    };
    const Bytes voltage_read = read_frame(RN8209_REG_VOLTAGE_RMS);
    EXPECT_EQ(line.transact(voltage_read, 4), expect_voltage(110, 0.22));
    program.command("set voltage 230");
    EXPECT_EQ(program.show().rfind("operating point: 230 V", 0), 0u);
    EXPECT_EQ(line.transact(voltage_read, 4), expect_voltage(230, 0.22));
    program.command("fault absent 1");
    EXPECT_NE(program.show().find("frames served"), std::string::npos);
    EXPECT_TRUE(line.transact(voltage_read, 4, 300).empty());
    EXPECT_EQ(program.terminate(), 0);
}

TEST(ProgramTest, ALastCommandWithoutLineFeedRunsAtTheEndOfInput) {
    Program program({});
    ASSERT_TRUE(program.started());
    Line line(program.line());
    ASSERT_TRUE(line.is_open());
    program.send("fault absent 1");
    program.close_stdin();
    Bytes reply = {0};
    for (int attempt = 0; attempt < 50 && !reply.empty(); ++attempt)
        reply = line.transact(read_frame(RN8209_REG_DEVICE_ID), 4, 100);
    EXPECT_TRUE(reply.empty()) << "the chip still answers";
    EXPECT_EQ(program.terminate(), 0);
}

// A chip at 19200 8E1 hears a port only at 19200 8E1: any other rate or parity is a silent chip.
TEST(ProgramTest, AnswersOnlyAPortAtItsRateAndParity) {
    Program program({"--baud", "19200", "--parity", "even"});
    ASSERT_TRUE(program.started());
    Line line(program.line());
    ASSERT_TRUE(line.is_open());
    struct Case {
        const char *name;
        speed_t speed;
        tcflag_t parity;
        bool answers;
    };
    const Case cases[] = {{"9600 8N1", B9600, 0, false},
                          {"19200 8N1", B19200, 0, false},
                          {"19200 8O1", B19200, PARENB | PARODD, false},
                          {"9600 8E1", B9600, PARENB, false},
                          {"19200 8E1", B19200, PARENB, true}};
    for (const Case &c : cases) {
        line.set(c.speed, c.parity);
        const Bytes reply = line.transact(read_frame(RN8209_REG_DEVICE_ID), 4, 300);
        EXPECT_EQ(reply, c.answers ? kDeviceIdReply : Bytes{}) << c.name;
    }
    EXPECT_EQ(program.terminate(), 0);
}

TEST(ProgramTest, BadOptionFailsWithoutServing) {
    Program program({"--loss", "1.5"});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.line(), "");
    EXPECT_EQ(program.terminate(), 2);
}

}  // namespace
}  // namespace rn8209_test
