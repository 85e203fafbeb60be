// The HTTP side of rn8209-web (cpp-httplib): the page and its files, the JSON endpoints, the
// event stream, and the login in front of all of them (docs/web.md).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tools/web/live_board.h"
#include "tools/web/login_guard.h"
#include "tools/web/page_assets.h"
#include "tools/web/web_options.h"

namespace httplib {
class Server;
}

namespace rn8209_web {

class WebServer {
  public:
    // GUARD: the login every request passes, or nothing to let everyone in.
    WebServer(const WebOptions &options, LiveBoard &board, const PageAssets &assets,
              std::unique_ptr<LoginGuard> guard);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Sets up TLS (when asked for) and the routes; false with PROBLEM set for a certificate or
    // key that cannot be used.
    bool prepare(std::string &problem);
    // Binds the listening socket; false with PROBLEM set when it cannot.
    bool bind(std::string &problem);
    // Serves until stop(); from another thread.
    void run();
    void stop();

  private:
    void add_routes();

    const WebOptions &options_;
    LiveBoard &board_;
    const PageAssets &assets_;
    std::unique_ptr<LoginGuard> guard_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> streams_{0};
};

}  // namespace rn8209_web
