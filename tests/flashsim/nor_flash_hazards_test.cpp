// Image paths that a save could use to destroy something: a file the process cannot read, a
// symbolic link into another directory, one file for both images, a directory, some other
// large file, a read-only file system, and the temporary file of a killed save. Each is met
// with a "nor_flash: " error line that names the file and the error, and nothing is lost.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_file.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using rn8209_test::read_bytes;
using rn8209_test::write_bytes;

namespace fs = std::filesystem;

// A data image with something on it, so that a replacement by an erased one shows.
std::vector<uint8_t> used_image() {
    std::vector<uint8_t> image(FLASH_TOTAL_SIZE, 0xFF);
    for (size_t i = 0; i < 4096; ++i)
        image[i] = static_cast<uint8_t>(i * 13);
    return image;
}

bool contains(const std::string &log, const std::string &text) {
    return log.find(text) != std::string::npos;
}

// What a child process reports: its exit status and the kernel log it wrote.
struct ChildRun {
    int status = -1;
    std::string log;
};

// Runs body in a child process and hands back its log; body's result is the exit status.
// `setup` runs first in the child (dropping privileges, entering namespaces); when it fails
// the status is 77.
ChildRun in_child(const std::function<bool()> &setup, const std::function<int()> &body) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        int status = 77;
        std::string log;
        if (setup()) {
            rn8209_test::LogCapture capture;
            status = body();
            log = capture.joined();
        }
        if (write(out[1], log.data(), log.size()) < 0)
            status = 78;
        _exit(status);
    }
    close(out[1]);
    ChildRun run;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        run.log.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// As a user who owns none of the test's files (uid 65534 when the tests run as root, whom no
// permission bit stops).
bool become_unprivileged() {
    return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
}

class FlashHazards : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        fs::permissions(dir.path(), fs::perms::all);  // the unprivileged child works in it too
    }
    rn8209_test::TempDir dir{"flash-hazards-"};
    std::string data_path = dir.file("data.bin");
    std::string meta_path = dir.file("meta.bin");
};

struct WhichFile {
    const char *name;
    bool data;  // the data file, else the metadata file
};

class UnreadableImage : public FlashHazards, public ::testing::WithParamInterface<WhichFile> {};

// An image the process cannot read is not replaced by an erased one.
TEST_P(UnreadableImage, IsRefusedAndKept) {
    const bool data = GetParam().data;
    const std::string path = data ? data_path : meta_path;
    const std::vector<uint8_t> before =
        data ? used_image() : std::vector<uint8_t>(FLASH_META_FILE_SIZE, 0x11);
    write_bytes(path, before);
    fs::permissions(path, fs::perms::none);
    const ChildRun run = in_child(become_unprivileged, [&] {
        nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
        if (flash == nullptr)
            return 1;
        const int saved = data ? flash_save_data(flash) : flash_save_metadata(flash);
        return (saved == FLASH_ERR_FILE ? 0 : 2) | (flash_close(flash) == FLASH_ERR_FILE ? 0 : 4);
    });
    ASSERT_NE(run.status, 77) << "could not drop privileges";
    EXPECT_EQ(run.status, 0) << run.log;
    const std::string which = data ? "data" : "metadata";
    EXPECT_TRUE(contains(run.log, "nor_flash: Not using the " + which + " file " + path +
                                      ": cannot read it (-EACCES)"))
        << run.log;
    EXPECT_TRUE(contains(run.log, "nor_flash: Cannot save " + path + ": it was refused at start"))
        << run.log;
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::none);
    EXPECT_EQ(read_bytes(data ? meta_path : data_path).size(),
              data ? FLASH_META_FILE_SIZE : FLASH_TOTAL_SIZE)
        << "the other image is saved as usual";
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableImage,
                         ::testing::Values(WhichFile{"DataFile", true},
                                           WhichFile{"MetadataFile", false}),
                         rn8209_test::CaseName());

// The link lives in a directory the process cannot write; the image it points to is saved in
// its own directory, and the link stays a link.
TEST_F(FlashHazards, SymlinkedImageIsSavedWhereItPoints) {
    const std::string links = dir.file("links");
    const std::string images = dir.file("images");
    fs::create_directory(links);
    fs::create_directory(images);
    fs::permissions(images, fs::perms::all);
    const std::string target = images + "/real-data.bin";
    std::vector<uint8_t> image = used_image();
    write_bytes(target, image);
    fs::permissions(target, fs::perms::all);
    write_bytes(images + "/real-data.bin.tmp", {1, 2, 3});  // a stale one, beside the target
    fs::permissions(images + "/real-data.bin.tmp", fs::perms::all);
    const std::string link = links + "/data.bin";
    fs::create_symlink("../images/real-data.bin", link);
    fs::permissions(links, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    const std::string meta = images + "/meta.bin";

    const ChildRun run = in_child(become_unprivileged, [&] {
        nor_flash_t *flash = flash_init(link.c_str(), meta.c_str());
        if (flash == nullptr || flash->memory[1] != 13)
            return 1;  // the image was not loaded through the link
        flash_write_byte(flash, 5000, 0x00);
        return flash_close(flash) == FLASH_OK ? 0 : 2;
    });
    ASSERT_NE(run.status, 77) << "could not drop privileges";
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(fs::is_symlink(link));
    image[5000] = 0x00;
    EXPECT_EQ(read_bytes(target), image);
    EXPECT_TRUE(contains(run.log,
                         "nor_flash: Removed a temporary file left by an interrupted "
                         "save: " +
                             images + "/real-data.bin.tmp"))
        << run.log;
    EXPECT_FALSE(fs::exists(images + "/real-data.bin.tmp"));
    EXPECT_FALSE(fs::exists(links + "/data.bin.tmp"));
    EXPECT_FALSE(contains(run.log, "Cannot save")) << run.log;
    fs::permissions(links, fs::perms::owner_all);  // so that the directory can be removed
}

struct OneFileCase {
    const char *name;
    const char *meta_name;  // in the test's directory; "hardlink" makes a second name
    bool hard_link;
};

class OneFileForBothImages : public FlashHazards,
                             public ::testing::WithParamInterface<OneFileCase> {};

TEST_P(OneFileForBothImages, IsRefusedAndKept) {
    const OneFileCase &c = GetParam();
    const std::vector<uint8_t> before = used_image();
    write_bytes(data_path, before);
    const std::string meta = dir.file(c.meta_name);
    if (c.hard_link)
        fs::create_hard_link(data_path, meta);
    rn8209_test::LogCapture log;
    nor_flash_t *flash = flash_init(data_path.c_str(), meta.c_str());
    ASSERT_NE(flash, nullptr);
    EXPECT_TRUE(contains(
        log.joined(), "nor_flash: The data file and the metadata file are one file: " + data_path +
                          "; it is neither loaded nor saved"))
        << log.joined();
    EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_close(flash), FLASH_ERR_FILE);
    EXPECT_EQ(read_bytes(data_path), before);
    EXPECT_EQ(read_bytes(meta), before);
}

INSTANTIATE_TEST_SUITE_P(Table, OneFileForBothImages,
                         ::testing::Values(OneFileCase{"SamePath", "data.bin", false},
                                           OneFileCase{"SamePathOnceResolved", "./data.bin", false},
                                           OneFileCase{"HardLink", "second-name.bin", true}),
                         rn8209_test::CaseName());

// Paths changed after creation are held to the same rule at every save.
TEST_F(FlashHazards, SaveRefusesPathsThatBecameOneFile) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    const std::vector<uint8_t> data_before = read_bytes(data_path);
    snprintf(flash->meta_file_path, FLASH_PATH_SIZE, "%s", data_path.c_str());
    rn8209_test::LogCapture log;
    EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
    EXPECT_TRUE(
        contains(log.joined(), "nor_flash: Cannot save " + data_path + ": it is the data file too"))
        << log.joined();
    EXPECT_EQ(read_bytes(data_path), data_before);
    snprintf(flash->meta_file_path, FLASH_PATH_SIZE, "%s", meta_path.c_str());
    EXPECT_EQ(flash_close(flash), FLASH_OK);
}

struct OtherFileCase {
    const char *name;
    bool data;
    bool directory;  // a directory, else a regular file larger than the image
    const char *reason;
};

class OtherFileAtImagePath : public FlashHazards,
                             public ::testing::WithParamInterface<OtherFileCase> {};

TEST_P(OtherFileAtImagePath, IsRefusedAndLeftAlone) {
    const OtherFileCase &c = GetParam();
    const std::string path = c.data ? data_path : meta_path;
    std::vector<uint8_t> other;
    if (c.directory) {
        fs::create_directory(path);
        write_bytes(path + "/inside", {7, 7, 7});
    } else {
        other.assign((c.data ? FLASH_TOTAL_SIZE : FLASH_META_FILE_SIZE) + 1, 0x42);
        write_bytes(path, other);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    rn8209_test::LogCapture log;
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    const std::string which = c.data ? "data" : "metadata";
    EXPECT_TRUE(contains(log.joined(),
                         "nor_flash: Not using the " + which + " file " + path + ": " + c.reason))
        << log.joined();
    EXPECT_EQ(flash_close(flash), FLASH_ERR_FILE);
    EXPECT_TRUE(contains(log.joined(), "nor_flash: Cannot save " + path)) << log.joined();
    if (c.directory) {
        EXPECT_EQ(read_bytes(path + "/inside"), (std::vector<uint8_t>{7, 7, 7}));
    } else {
        EXPECT_EQ(read_bytes(path), other);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(dir.names().size(), 2u) << "no temporary file beside them";
}

INSTANTIATE_TEST_SUITE_P(
    Table, OtherFileAtImagePath,
    ::testing::Values(
        OtherFileCase{"DataPathIsADirectory", true, true, "it is a directory"},
        OtherFileCase{"MetadataPathIsADirectory", false, true, "it is a directory"},
        OtherFileCase{"DataFileLargerThanAnImage", true, false,
                      "it holds 1048577 bytes, more than an image of 1048576: some other file"},
        OtherFileCase{"MetadataFileLargerThanItsImage", false, false,
                      "it holds 1298 bytes, more than an image of 1297: some other file"}),
    rn8209_test::CaseName());

// A path that becomes a directory after creation: the save says so and leaves it.
TEST_F(FlashHazards, SaveIntoADirectoryIsLogged) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    const std::string directory = dir.file("a-directory");
    fs::create_directory(directory);
    snprintf(flash->data_file_path, FLASH_PATH_SIZE, "%s", directory.c_str());
    rn8209_test::LogCapture log;
    EXPECT_EQ(flash_save_all(flash), FLASH_ERR_FILE);
    EXPECT_EQ(log.texts().front(), "nor_flash: Cannot save " + directory + ": it is a directory\n");
    EXPECT_TRUE(fs::is_directory(directory));
    snprintf(flash->data_file_path, FLASH_PATH_SIZE, "%s", data_path.c_str());
    EXPECT_EQ(flash_close(flash), FLASH_OK);
}

// In a mount namespace of its own, the child mounts a file system over a directory, writes an
// image there and makes it read-only.
bool enter_read_only_mount(const std::string &mount_point, const std::vector<uint8_t> &image) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    auto put = [](const char *file, const std::string &text) {
        const int fd = open(file, O_WRONLY);
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        return false;
    }
    if (mount("none", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0)
        return false;
    write_bytes(mount_point + "/data.bin", image);
    return mount("none", mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m") == 0;
}

TEST_F(FlashHazards, ReadOnlyFileSystemSavesNothingAndSaysSo) {
    const std::string mount_point = dir.file("read-only");
    fs::create_directory(mount_point);
    const std::vector<uint8_t> image = used_image();
    const std::string data = mount_point + "/data.bin";
    const std::string meta = mount_point + "/meta.bin";
    const ChildRun run = in_child([&] { return enter_read_only_mount(mount_point, image); },
                                  [&] {
                                      nor_flash_t *flash = flash_init(data.c_str(), meta.c_str());
                                      if (flash == nullptr || flash->memory[1] != 13)
                                          return 1;
                                      flash_write_byte(flash, 5000, 0x00);
                                      if (flash_close(flash) != FLASH_ERR_FILE)
                                          return 2;
                                      return read_bytes(data) == image ? 0 : 3;
                                  });
    if (run.status == 77)
        GTEST_SKIP() << "no user and mount namespace here";
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(contains(
        run.log, "nor_flash: Cannot save " + data + ": cannot create " + data + ".tmp (-EROFS)"))
        << run.log;
    EXPECT_TRUE(contains(
        run.log, "nor_flash: Cannot save " + meta + ": cannot create " + meta + ".tmp (-EROFS)"))
        << run.log;
}

// A save killed between its temporary file and the rename leaves the temporary file; the next
// start removes it and loads the image as it was.
TEST_F(FlashHazards, StaleTemporaryFilesAreRemovedAtStart) {
    const std::vector<uint8_t> image = used_image();
    write_bytes(data_path, image);
    write_bytes(data_path + ".tmp", std::vector<uint8_t>(1000, 0x00));
    write_bytes(meta_path + ".tmp", {1, 2, 3});
    rn8209_test::LogCapture log;
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->memory[1], 13);
    for (const std::string &temp : {data_path + ".tmp", meta_path + ".tmp"}) {
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_TRUE(contains(log.joined(),
                             "nor_flash: Removed a temporary file left by an "
                             "interrupted save: " +
                                 temp))
            << log.joined();
    }
    EXPECT_EQ(flash_close(flash), FLASH_OK);
    EXPECT_EQ(read_bytes(data_path), image);
    EXPECT_EQ(dir.names().size(), 2u);
}

// A save cut short by the disk says so. A refused write in place leaves the file as it was; the
// save after it writes the whole file, and one cut short leaves the previous image.
TEST_F(FlashHazards, EveryFailedSaveIsLogged) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    const std::vector<uint8_t> before = read_bytes(data_path);
    const std::vector<uint8_t> meta_before = read_bytes(meta_path);
    flash_write_byte(flash, 0, 0x00);
    flash->erase_counts[3] = 7;
    rn8209_test::LogCapture log;
    kernel_file_fail_writes_after(0);
    EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
    kernel_file_fail_writes_after(4096);
    EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
    kernel_file_fail_writes_after(0);
    EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
    kernel_file_fail_writes_after(-1);
    EXPECT_EQ(
        log.texts(),
        (std::vector<std::string>{
            "nor_flash: Cannot save " + data_path + ": cannot write it in place (-EIO)\n",
            "nor_flash: Cannot save " + meta_path + ": cannot write it in place (-EIO)\n",
            "nor_flash: Cannot save " + data_path + ": wrote only 4096 of " + "1048576 bytes to " +
                data_path + ".tmp\n",
            "nor_flash: Cannot save " + meta_path + ": cannot write " + meta_path + ".tmp (-EIO)\n",
        }));
    for (const auto &record : log.records())
        EXPECT_EQ(record.level, 3);
    EXPECT_EQ(read_bytes(data_path), before);
    EXPECT_EQ(read_bytes(meta_path), meta_before);
    EXPECT_EQ(flash_close(flash), FLASH_OK);
    EXPECT_EQ(read_bytes(data_path)[0], 0x00);
}

// A save replaces the image with a file of the same permission bits.
TEST_F(FlashHazards, SaveKeepsTheImagesMode) {
    write_bytes(data_path, used_image());
    fs::permissions(data_path, fs::perms::owner_read | fs::perms::owner_write);
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash_close(flash), FLASH_OK);
    EXPECT_EQ(fs::status(data_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
