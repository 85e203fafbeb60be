// FUSE high-level operations over the sysfs-like tree.
#define FUSE_USE_VERSION 35
#include "fuse_export.h"

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace rn8209_host {

namespace {

// What every request needs: the tree and the owner and time stamp of every node.
struct ExportContext {
    // Borrowed: the tree has to outlive the mount, since path lookups go through this pointer.
    const SysfsTree *tree;
    uid_t uid;
    gid_t gid;
    timespec started;
};
ExportContext g_context{};

// An open file: its node and, once read, the text a read from offset 0 produced.
struct OpenFile {
    Node node;
    std::string content;
    bool filled = false;
};

OpenFile *open_file(const fuse_file_info *fi) {
    return reinterpret_cast<OpenFile *>(fi->fh);
}

constexpr off_t kAttributeFileSize = PAGE_SIZE;  // what sysfs reports for its files

int do_getattr(const char *path, struct stat *st, fuse_file_info *) {
    const std::optional<Node> node = g_context.tree->resolve(path);
    if (!node)
        return -ENOENT;
    *st = {};
    st->st_uid = g_context.uid;
    st->st_gid = g_context.gid;
    st->st_atim = st->st_mtim = st->st_ctim = g_context.started;
    if (node->kind == NodeKind::directory) {
        st->st_mode = S_IFDIR | node->mode;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | node->mode;
        st->st_nlink = 1;
        // A nominal size, since the real length is known only once the node is read; with
        // direct_io set in do_open, a shorter read still counts as the end of the file.
        st->st_size = kAttributeFileSize;
    }
    return 0;
}

int do_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    const std::optional<Node> node = g_context.tree->resolve(path);
    if (!node)
        return -ENOENT;
    if (node->kind != NodeKind::directory)
        return -ENOTDIR;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string &name : g_context.tree->list(path)) {
        filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int do_open(const char *path, fuse_file_info *fi) {
    const std::optional<Node> node = g_context.tree->resolve(path);
    if (!node)
        return -ENOENT;
    if (node->kind == NodeKind::directory)
        return -EISDIR;
    // O_RDONLY is 0 and so cannot be tested as a bit; the masked access mode is compared as a
    // whole.
    const int access = fi->flags & O_ACCMODE;
    const bool wants_read = access == O_RDONLY || access == O_RDWR;
    const bool wants_write = access == O_WRONLY || access == O_RDWR;
    if ((wants_read && !node_readable(*node)) || (wants_write && !node_writable(*node))) {
        return -EACCES;
    }
    // Owned by the open handle from here on and deleted in do_release. The nothrow form turns a
    // failed allocation into -ENOMEM instead of an exception passing through the C library.
    auto *file = new (std::nothrow) OpenFile{*node, {}, false};
    if (file == nullptr)
        return -ENOMEM;
    fi->fh = reinterpret_cast<uint64_t>(file);
    fi->direct_io = 1;  // contents are produced on each read, never cached
    fi->keep_cache = 0;
    return 0;
}

int do_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    OpenFile *file = open_file(fi);
    if (offset < 0)
        return -EINVAL;
    if (!file->filled || offset == 0) {
        const ssize_t result = node_read(file->node, &file->content);
        if (result < 0)
            return static_cast<int>(result);
        file->filled = true;
    }
    // off_t is 64 bits where size_t has 32: compared before it is narrowed, so that an offset
    // past 4 GiB reads the end and not the text again from its low 32 bits.
    const size_t start = std::cmp_less(offset, file->content.size()) ? static_cast<size_t>(offset)
                                                                     : file->content.size();
    const size_t count = std::min(size, file->content.size() - start);
    std::memcpy(buf, file->content.data() + start, count);
    return static_cast<int>(count);
}

// The node gets the bytes of one request as one value and the offset is ignored. The view carries
// the length because buf has no terminator.
int do_write(const char *, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    const ssize_t result = node_write(open_file(fi)->node, std::string_view(buf, size));
    if (result < 0)
        return static_cast<int>(result);
    return static_cast<int>(std::min(static_cast<size_t>(result), size));
}

// A shell's "> file" truncates before writing; sysfs accepts that for files it lets one write.
int do_truncate(const char *path, off_t, fuse_file_info *) {
    const std::optional<Node> node = g_context.tree->resolve(path);
    if (!node)
        return -ENOENT;
    if (node->kind == NodeKind::directory)
        return -EISDIR;
    return node_writable(*node) ? 0 : -EACCES;
}

// Reached when an open with O_CREAT names a file that does not exist, so a shell's redirection to
// an unknown name fails with a permission error.
int do_create(const char *, mode_t, fuse_file_info *) {
    return -EACCES;
}

int do_release(const char *, fuse_file_info *fi) {
    delete open_file(fi);
    fi->fh = 0;
    return 0;
}

void *do_init(fuse_conn_info *, fuse_config *config) {
    config->use_ino = 0;
    config->direct_io = 1;
    // libfuse replaces private_data with what init returns, so the pointer given to fuse_new is
    // handed back unchanged.
    return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    ops.write = do_write;
    ops.truncate = do_truncate;
    ops.create = do_create;
    ops.release = do_release;
    ops.init = do_init;
    return ops;
}

void set_stop_signals(int how) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(how, &signals, nullptr);
}

// allow_other lets other users reach the files, so that the modes decide who may read or write
// them. fusermount3 grants it to root, and to other users only when /etc/fuse.conf says
// user_allow_other; without it the mount would fail, so it is then left out (only the owner can
// reach the files, which the modes allow anyway).
bool others_may_be_allowed() {
    if (geteuid() == 0)
        return true;
    FILE *conf = std::fopen("/etc/fuse.conf", "r");
    if (conf == nullptr)
        return false;
    bool allowed = false;
    std::array<char, 256> line{};
    while (!allowed && std::fgets(line.data(), static_cast<int>(line.size()), conf) != nullptr) {
        const char *text = line.data() + std::strspn(line.data(), " \t");
        // 16 is the length of the keyword. The character after it must end the word:
        // "user_allow_others" has an 's' there and is rejected, and a line starting with '#'
        // already fails the comparison.
        allowed = std::strncmp(text, "user_allow_other", 16) == 0 &&
                  (text[16] == '\0' || std::isspace(static_cast<unsigned char>(text[16])));
    }
    std::fclose(conf);
    return allowed;
}

}  // namespace

void block_stop_signals() {
    set_stop_signals(SIG_BLOCK);
}

FuseExport::~FuseExport() {
    unmount();
}

bool FuseExport::mount(const SysfsTree *tree, const std::string &dir) {
    g_context.tree = tree;
    g_context.uid = getuid();
    g_context.gid = getgid();
    clock_gettime(CLOCK_REALTIME, &g_context.started);

    std::array<char, 16> program = {"rn8209-sample"};
    std::array<char, 4> option_flag = {"-o"};
    std::array<char, 96> options = {"default_permissions,fsname=rn8209,subtype=rn8209"};
    if (others_may_be_allowed()) {
        // The base options take 48 characters and the suffix 12, so the 60 fit the 96-byte array
        // with the terminator.
        std::strncat(options.data(), ",allow_other",
                     options.size() - std::strlen(options.data()) - 1);
    }
    std::array<char *, 3> argv = {program.data(), option_flag.data(), options.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = make_operations();
    fuse_ = fuse_new(&args, &ops, sizeof ops, &g_context);
    // Frees only a copy that libfuse may have made while parsing; the argv array on the stack is
    // left alone.
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        std::fprintf(stderr, "rn8209-sample: cannot set up the file system\n");
        return false;
    }
    if (fuse_mount(fuse_, dir.c_str()) != 0) {
        std::fprintf(stderr, "rn8209-sample: cannot mount the file system at %s\n", dir.c_str());
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return false;
    }
    mounted_ = true;
    return true;
}

int FuseExport::serve() {
    if (fuse_ == nullptr)
        return -EINVAL;
    fuse_session *session = fuse_get_session(fuse_);
    if (fuse_set_signal_handlers(session) != 0)
        return -EIO;
    // Unblocked only now that the handlers are in place: a stop signal already pending is
    // delivered here and ends the loop, where the default action would kill the process with the
    // file system still mounted.
    set_stop_signals(SIG_UNBLOCK);
    const int result = fuse_loop(fuse_);
    // Keep a second signal from cutting the unload short.
    set_stop_signals(SIG_BLOCK);
    fuse_remove_signal_handlers(session);
    // fuse_loop returns a positive signal number when a signal ended it; that counts as a normal
    // stop and becomes 0.
    return result < 0 ? result : 0;
}

// May be called again, as the destructor does after an explicit unmount: fuse_ is null by then.
// The file system is detached before the handle it needs is destroyed.
void FuseExport::unmount() {
    if (fuse_ == nullptr)
        return;
    if (mounted_)
        fuse_unmount(fuse_);
    mounted_ = false;
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

}  // namespace rn8209_host
