// Serves a SysfsTree as a FUSE file system, one request at a time.
#pragma once

#include <string>

#include "sysfs_tree.h"

struct fuse;

namespace rn8209_host {

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads it starts later), so
// that a stop request waits until serve() can act on it.
void block_stop_signals();

class FuseExport {
  public:
    FuseExport() = default;
    ~FuseExport();
    FuseExport(const FuseExport &) = delete;
    FuseExport &operator=(const FuseExport &) = delete;

    // Mounts tree at dir (which must exist) with default_permissions, and allow_other where the
    // system grants it, files owned by the running user. False, with the reason on standard
    // error, when that fails.
    bool mount(const SysfsTree *tree, const std::string &dir);

    // Serves requests on this thread until SIGINT, SIGTERM or SIGHUP (or an unmount from outside).
    // Those signals must be blocked on entry; they are blocked again on return. 0 when stopped
    // by a signal or an unmount, else a negative error number.
    int serve();

    void unmount();

  private:
    struct fuse *fuse_ = nullptr;
    bool mounted_ = false;
};

}  // namespace rn8209_host
