// An outside program on the daemon's local API through the installed rn8209::client.
#include <cstdio>

#include "tools/client/rn8209_client.h"

int main() {
    try {
        rn8209_client::Connection daemon("/nonexistent/rn8209.sock");
    } catch (const rn8209_client::Error &e) {
        if (e.kind() == rn8209_client::Failure::no_daemon) {
            std::puts(e.what());
            return 0;
        }
    }
    std::fputs("no daemon was not reported as no_daemon\n", stderr);
    return 1;
}
