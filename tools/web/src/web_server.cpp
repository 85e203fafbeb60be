// Routes, responses and the login of rn8209-web.
#include "web_server.h"

#include <httplib.h>
#include <openssl/err.h>

#include <chrono>

#include "daemon_queries.h"
#include "tools/common/log.h"

namespace rn8209_web {
namespace {

using namespace std::chrono_literals;

// Serves the page's files and the meters' data over HTTP or HTTPS. prepare builds the server, bind
// takes the port and run serves until stop is called from another thread; the first three must
// come in that order. Handlers run on the pool's threads and answer from the shared board, from
// the assets in memory or by asking a meter's daemon, while an event stream keeps its thread as
// long as it is open. When there is a guard, a request passes the login before any route sees it.
constexpr std::string_view kProgram = "rn8209-web";
// Threads serving connections. Each open event stream holds one, so the streams are capped
// below it and plain requests always find a thread soon.
constexpr std::size_t kServerThreads = 24;
// With 24 threads this leaves 8 for plain requests; raise both together.
constexpr int kMostStreams = 16;
// The longest a stream stays silent. Writing something this often lets a vanished client show up
// as a failed write, which frees its thread and its place.
constexpr auto kStreamKeepAlive = 15s;
constexpr time_t kIdleConnectionSeconds = 5;
constexpr std::size_t kLargestRequestBody = 4096;
// A JSON answer smaller than this goes uncompressed: gzip would hardly shrink it.
constexpr std::size_t kSmallestCompressed = 1024;
constexpr int kJsonGzipLevel = 6;
constexpr int kRetryAfterBusySeconds = 10;

// Browsers load only what comes from this server, and inline scripts or style elements in
// index.html would be blocked, so both have to stay in files of their own.
constexpr const char *kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

bool accepts_gzip(const httplib::Request &req) {
    return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

// BODY as it is, through a provider of known length: cpp-httplib compresses a body given with
// set_content again (with brotli at its slowest), a provider's never.
void send_body(httplib::Response &res, std::shared_ptr<const std::string> body,
               const std::string &content_type) {
    const std::size_t size = body->size();
    // The provider is called after the handler has returned, so the lambda holds its own share of
    // the body.
    res.set_content_provider(
        size, content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            sink.write(body->data() + offset, length);
            return true;
        });
}

void send_json(const httplib::Request &req, httplib::Response &res, std::string text,
               int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // Set on the uncompressed answer too: a cache has to know that the choice depends on the
    // request's header.
    res.set_header("Vary", "Accept-Encoding");
    if (text.size() >= kSmallestCompressed && accepts_gzip(req)) {
        std::string packed = gzip_compress(text, kJsonGzipLevel);
        // Empty means that compressing failed; the plain text then goes out, without the
        // Content-Encoding header.
        if (!packed.empty()) {
            res.set_header("Content-Encoding", "gzip");
            text = std::move(packed);
        }
    }
    send_body(res, std::make_shared<const std::string>(std::move(text)),
              "application/json; charset=utf-8");
}

void send_error(const httplib::Request &req, httplib::Response &res, int status,
                const std::string &code, const std::string &message) {
    send_json(req, res, rn8209_api::dump(rn8209_api::Json{{"error", code}, {"message", message}}),
              status);
}

void send_asset(const httplib::Request &req, httplib::Response &res, const PageAsset &asset) {
    // The headers come before the 304 check so that a "not modified" answer carries them as well.
    res.set_header("ETag", asset.etag);
    // Asked again at each load, answered 304 while unchanged: a new version shows at once.
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Vary", "Accept-Encoding");
    if (req.get_header_value("If-None-Match") == asset.etag) {
        res.status = 304;
        return;
    }
    // The assets live as long as the server: the providers may point into them.
    const bool packed = accepts_gzip(req) && !asset.gzip_body.empty();
    const std::string &body = packed ? asset.gzip_body : asset.body;
    if (packed)
        res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(
        body.size(), asset.content_type,
        [&body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            sink.write(body.data() + offset, length);
            return true;
        });
}

std::string meter_list(const WebOptions &options) {
    std::string names;
    for (const MeterSource &m : options.meters)
        names += (names.empty() ? "" : ", ") + m.name;
    return names;
}

bool loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// ERR_get_error takes the oldest entry off the thread's queue and gives 0 once it is empty. The
// fixed text is for a failure that left no entry there.
std::string openssl_problem() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text = line;  // the last one is the nearest to the cause
    }
    return text.empty() ? "not a PEM certificate and its key" : text;
}

}  // namespace

// GUARD may be null: add_routes then installs no login and requests are served without one.
WebServer::WebServer(const WebOptions &options, LiveBoard &board, const PageAssets &assets,
                     std::unique_ptr<LoginGuard> guard)
    : options_(options), board_(board), assets_(assets), guard_(std::move(guard)) {}

// Defined here, where httplib.h is included, because destroying server_ needs the complete
// httplib::Server type.
WebServer::~WebServer() = default;

// Sets the server up without opening a port, so main can stop after it when only the settings are
// to be checked. It must have succeeded before bind or run, which use server_ without testing it.
bool WebServer::prepare(std::string &problem) {
    if (!options_.tls_cert.empty()) {
        // Entries left over from earlier OpenSSL calls would otherwise end up in the message about
        // this certificate.
        ERR_clear_error();
        server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                       options_.tls_key.c_str());
        if (!server_->is_valid()) {
            problem = "cannot serve HTTPS with the certificate " + options_.tls_cert +
                      " and the key " + options_.tls_key + ": " + openssl_problem();
            return false;
        }
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // cpp-httplib calls this when it starts listening and deletes the pool itself.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_keep_alive_timeout(kIdleConnectionSeconds);
    server_->set_read_timeout(kIdleConnectionSeconds, 0);
    server_->set_write_timeout(kIdleConnectionSeconds, 0);
    // No route here reads a request body, so a small limit costs nothing.
    server_->set_payload_max_length(kLargestRequestBody);
    // No SO_REUSEPORT (cpp-httplib's default): a second server on the same port must fail, not
    // share its connections.
    server_->set_socket_options([](int fd) {
        const int on = 1;
        // Lets a restarted server take its port again while connections of the previous run are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server_->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                  {"Content-Security-Policy", kSecurityPolicy},
                                  {"Referrer-Policy", "no-referrer"}});
    add_routes();
    return true;
}

bool WebServer::bind(std::string &problem) {
    if (options_.listen.host.find(':') != std::string::npos)
        server_->set_address_family(AF_INET6);
    // Takes the port without serving yet, so main can report a failure and exit before it starts
    // any thread.
    if (!server_->bind_to_port(options_.listen.host, options_.listen.port)) {
        problem = "cannot listen on " + rn8209_tools::endpoint_text(options_.listen) +
                  " (is the port taken, or the address not one of this machine's?)";
        return false;
    }
    const std::string scheme = options_.tls_cert.empty() ? "http" : "https";
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram,
                      "serving " + scheme + "://" + rn8209_tools::endpoint_text(options_.listen) +
                          "/ for the meters " + meter_list(options_) +
                          (guard_ ? " (login required)" : ""));
    if (guard_ && options_.tls_cert.empty() && !loopback(options_.listen.host))
        rn8209_tools::log(rn8209_tools::Priority::warning, kProgram,
                          "passwords travel unencrypted over plain HTTP: give --tls-cert and "
                          "--tls-key to serve HTTPS");
    return true;
}

// Blocks the calling thread until stop, and needs a bind that succeeded.
void WebServer::run() {
    server_->listen_after_bind();
}

// The board comes first: open streams hold pool threads that wait on it, and run cannot return
// before those threads are done. server_ is null until prepare, hence the test.
void WebServer::stop() {
    board_.stop();
    if (server_)
        server_->stop();
}

// cpp-httplib tries the patterns of a method in the order they are added and takes the first that
// matches the whole path. The catch-all ".*" therefore has to stay last among the Get routes; a
// route added after it would never be reached.
void WebServer::add_routes() {
    httplib::Server &s = *server_;
    if (guard_) {
        // Runs before routing, so the login covers the assets and unknown paths as well as the
        // data. Unhandled passes the request on to its route; Handled sends RES as it stands.
        s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            const auto verdict = guard_->judge(
                req.remote_addr, req.get_header_value("Authorization"), LoginGuard::Clock::now());
            switch (verdict.outcome) {
                case LoginGuard::Outcome::allowed:
                    return httplib::Server::HandlerResponse::Unhandled;
                case LoginGuard::Outcome::limited:
                    res.set_header("Retry-After", std::to_string(verdict.retry_after.count()));
                    send_error(req, res, 429, "too_many_attempts",
                               "too many wrong passwords from this address; try again in " +
                                   std::to_string(verdict.retry_after.count()) + " s");
                    return httplib::Server::HandlerResponse::Handled;
                // Only this case is logged; it then shares the 401 below with a challenge.
                case LoginGuard::Outcome::wrong:
                    rn8209_tools::log(rn8209_tools::Priority::warning, kProgram,
                                      "a wrong user or password from " + req.remote_addr);
                    break;
                case LoginGuard::Outcome::challenge:
                    break;
            }
            // This header makes a browser ask for a user and password, and the charset tells it to
            // send them as UTF-8.
            res.set_header("WWW-Authenticate", "Basic realm=\"rn8209 meters\", charset=\"UTF-8\"");
            send_error(req, res, 401, "login_required", "a user and password of the meters' page");
            return httplib::Server::HandlerResponse::Handled;
        });
    }

    s.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
        // find cannot give null here: "/" is in the fixed list of assets, and load returns nothing
        // unless the whole list was read.
        send_asset(req, res, *assets_.find("/"));
    });
    s.Get("/assets/[^/]+", [this](const httplib::Request &req, httplib::Response &res) {
        if (const PageAsset *asset = assets_.find(req.path))
            send_asset(req, res, *asset);
        else
            res.status = 404;
    });

    s.Get("/api/meters", [this](const httplib::Request &req, httplib::Response &res) {
        send_json(req, res, board_.meters_json());
    });
    s.Get("/api/power", [this](const httplib::Request &req, httplib::Response &res) {
        send_json(req, res, board_.power_json(std::nullopt, wall_clock_ms()));
    });
    // Looks up the meter named by the path's first group and hands its index to ANSWER, or sends a
    // 404 that lists the known names. ANSWER is called before this returns, so the callers'
    // lambdas may capture their locals by reference.
    const auto with_meter = [this](const httplib::Request &req, httplib::Response &res,
                                   auto answer) {
        const std::string name = req.matches[1];
        if (const auto meter = board_.find(name))
            answer(*meter);
        else
            send_error(
                req, res, 404, "unknown_meter",
                "no meter named \"" + name + "\" here; the meters are " + meter_list(options_));
    };
    // with_meter is captured by copy because it is a local of add_routes, which has returned by
    // the time a request comes.
    s.Get("/api/meters/([^/]+)", [this, with_meter](const httplib::Request &req,
                                                    httplib::Response &res) {
        with_meter(req, res, [&](std::size_t m) { send_json(req, res, board_.meter_json(m)); });
    });
    s.Get("/api/meters/([^/]+)/power",
          [this, with_meter](const httplib::Request &req, httplib::Response &res) {
              with_meter(req, res, [&](std::size_t m) {
                  send_json(req, res, board_.power_json(m, wall_clock_ms()));
              });
          });

    // The load profile and the event log, asked of the daemon for each request.
    const auto send_query = [](const httplib::Request &req, httplib::Response &res,
                               QueryAnswer answer) {
        send_json(req, res, std::move(answer.json), answer.status);
    };
    s.Get("/api/meters/([^/]+)/history",
          [this, with_meter, send_query](const httplib::Request &req, httplib::Response &res) {
              with_meter(req, res, [&](std::size_t m) {
                  // The board's index also fits options_.meters, because main builds the board's
                  // names from that list in the same order. Reordering or filtering either one
                  // would query the wrong daemon.
                  send_query(req, res, query_history(options_.meters[m], req.params));
              });
          });
    s.Get("/api/meters/([^/]+)/events",
          [this, with_meter, send_query](const httplib::Request &req, httplib::Response &res) {
              with_meter(req, res, [&](std::size_t m) {
                  send_query(req, res, query_events(options_.meters[m], req.params));
              });
          });
    s.Get("/api/events", [this, send_query](const httplib::Request &req, httplib::Response &res) {
        send_query(req, res, latest_events(options_.meters, req.params));
    });

    s.Get("/api/stream", [this](const httplib::Request &req, httplib::Response &res) {
        // The place is taken first and given back on refusal: with 16 streams open the next one
        // counts 17, gets the 503 and leaves 16. An accepted stream gives its place back in the
        // last lambda below, which cpp-httplib calls however the stream ends.
        if (++streams_ > kMostStreams) {
            --streams_;
            res.set_header("Retry-After", std::to_string(kRetryAfterBusySeconds));
            send_error(req, res, 503, "too_many_streams",
                       "as many pages as this server follows at once are open; close one");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // Keeps this page's place on the board between the provider's calls. It is shared because
        // the provider is copied and outlives this handler.
        auto cursor = std::make_shared<LiveBoard::Cursor>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](std::size_t offset, httplib::DataSink &sink) {
                std::optional<std::string> events;
                // The provider is called again and again, with OFFSET counting the bytes already
                // sent, so 0 marks the first call, which starts the page off before next_events
                // takes over.
                if (offset == 0) {
                    // A browser that lost the stream asks again after this many milliseconds.
                    events = "retry: 2000\n\n" + board_.first_events(*cursor);
                } else {
                    // Waits for news, up to the keep-alive time. An empty text means there was
                    // none, and a line starting with a colon is sent, which event-stream clients
                    // ignore. No value at all ends the stream.
                    events = board_.next_events(*cursor, kStreamKeepAlive);
                    if (events && events->empty())
                        events = ": keep-alive\n\n";
                }
                // False, from a missing value or a failed write, makes cpp-httplib close the
                // stream.
                return events && sink.write(events->data(), events->size());
            },
            [this](bool) { --streams_; });
    });

    // Everything else: read-only, and nothing more to see.
    s.Get(".*", [](const httplib::Request &req, httplib::Response &res) {
        // API callers get the JSON error they expect elsewhere; other paths get a bare 404.
        if (req.path.rfind("/api/", 0) == 0)
            send_error(req, res, 404, "not_found", "no such endpoint: " + req.path);
        else
            res.status = 404;
    });
    const auto not_allowed = [](const httplib::Request &req, httplib::Response &res) {
        // HEAD is listed because cpp-httplib answers it through the Get routes.
        res.set_header("Allow", "GET, HEAD");
        send_error(req, res, 405, "read_only", "this server only shows the meters");
    };
    s.Post(".*", not_allowed);
    s.Put(".*", not_allowed);
    s.Patch(".*", not_allowed);
    s.Delete(".*", not_allowed);
}

}  // namespace rn8209_web
