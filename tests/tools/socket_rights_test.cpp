// Who reaches a meter, as a board's users do: the daemon gives its socket to the readers' group
// (mode 0660), a member of that group reads without root, a user outside it is told why and gets
// exit code 1 (not 3, "no daemon"), and a process holding the admin group may write. Users and
// groups are made for the test, so it needs root.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/meter_bench.h"
#include "tools/test_users.h"

namespace {

using rn8209_test::MeterBench;
using rn8209_test::ProgramRun;
using rn8209_test::TestUser;

class SocketRights : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "making the test's users and groups needs root";
        const std::string tag = std::to_string(getpid());
        readers_ = "rn8209r" + tag;
        admins_ = "rn8209a" + tag;
        for (const std::string &group : {readers_, admins_})
            ASSERT_TRUE(users_.add_group(group)) << group;
        reader_ = users_.add_user("rn8209ur" + tag, readers_);
        outsider_ = users_.add_user("rn8209uo" + tag, "");
        admin_ = users_.add_user("rn8209ua" + tag, readers_ + "," + admins_);
        for (const TestUser *user : {&reader_, &outsider_, &admin_})
            ASSERT_FALSE(user->name.empty());
        bench_.emplace(
            std::vector<std::string>{},
            std::vector<std::string>{"--socket-group", readers_, "--admin-group", admins_});
    }
    void TearDown() override { bench_.reset(); }

    ProgramRun ctl_as(const TestUser &user, const std::vector<std::string> &args) {
        return bench_->ctl(args, "", user.become());
    }

    rn8209_test::TestUsers users_;
    std::string readers_, admins_;
    TestUser reader_, outsider_, admin_;
    std::optional<MeterBench> bench_;
};

TEST_F(SocketRights, ReadersReadOutsidersAreToldWhyAdminsWrite) {
    struct stat socket_file {};
    ASSERT_EQ(stat(bench_->socket().c_str(), &socket_file), 0);
    EXPECT_EQ(socket_file.st_mode & 0777, 0660u);
    EXPECT_EQ(socket_file.st_gid, getgrnam(readers_.c_str())->gr_gid);

    const ProgramRun read = ctl_as(reader_, {"--json", "status"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.out.find("\"state\""), std::string::npos) << read.out;

    const ProgramRun refused = ctl_as(outsider_, {"status"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "rn8209ctl: " + bench_->socket() +
                               ": permission denied — the socket is open to group " + readers_ +
                               "\n");

    // Writing needs the admin group: a reader is refused by the daemon, an admin is not.
    const ProgramRun reader_write = ctl_as(reader_, {"write", "SYS_40", "0x5A"});
    EXPECT_EQ(reader_write.exit_code, 1);
    EXPECT_EQ(reader_write.err.rfind("rn8209ctl: not_permitted: ", 0), 0u) << reader_write.err;
    const ProgramRun admin_write = ctl_as(admin_, {"write", "SYS_40", "0x5A"});
    EXPECT_EQ(admin_write.exit_code, 0) << admin_write.err;
    EXPECT_NE(admin_write.out.find("-> 0x5A"), std::string::npos) << admin_write.out;

    // The right follows the groups the process holds, not the group file: the admin's user in a
    // process that dropped the admin group (as a sandboxed bridge does) is a reader.
    TestUser dropped = admin_;
    dropped.groups = {getgrnam(readers_.c_str())->gr_gid};
    const ProgramRun dropped_write = ctl_as(dropped, {"write", "SYS_40", "0x5B"});
    EXPECT_EQ(dropped_write.exit_code, 1);
    EXPECT_EQ(dropped_write.err.rfind("rn8209ctl: not_permitted: ", 0), 0u) << dropped_write.err;
}

// "rn8209ctl --meter NAME" as a reader, without root, finds the meter the unit rn8209d@NAME
// serves at /run/rn8209/NAME.sock (here a link to the bench's socket).
TEST_F(SocketRights, AReaderFindsTheSystemMeterByItsName) {
    const bool made_dir = mkdir("/run/rn8209", 0755) == 0;
    const std::string name = "rights-test-" + std::to_string(getpid());
    const std::string system_socket = "/run/rn8209/" + name + ".sock";
    ASSERT_EQ(symlink(bench_->socket().c_str(), system_socket.c_str()), 0) << std::strerror(errno);
    const ProgramRun read =
        rn8209_test::run_program({RN8209CTL_PROGRAM, "--meter", name, "version"}, "",
                                 std::chrono::seconds(60), reader_.become());
    unlink(system_socket.c_str());
    if (made_dir)
        rmdir("/run/rn8209");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.out.find("rn8209d"), std::string::npos) << read.out;
}

}  // namespace
