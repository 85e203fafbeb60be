// rn8209-web as a client of the real daemon on rn8209-emu, read over HTTP with curl: the JSON
// endpoints, the event stream, the page's files, the login, HTTPS and bad input.
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/meter_site.h"
#include "tools/run_program.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ChildProcess;
using rn8209_test::Meter;
using rn8209_test::TempDir;

// A fraction, not an absolute bound: near() multiplies it by the expected value, so 220 V may be
// off by 0.22 V and 1100 W by 1.1 W.
constexpr double kTolerance = 0.001;  // 0.1 % of the operating point
// "right", as `openssl passwd -6 -salt rn8209testsalt right` hashes it.
constexpr const char *kSha512Right =
    "$6$rn8209testsalt$nCID5XsibTUtJF969kOMyj4EyLWE6nAOU2FMYnW7iVBn0wCLQnYgx0."
    "oms68t7U2563nw5kBvs5UKG7"
    "k2y0uo.";

// A status of 0 means that no HTTP answer came at all, which the HTTPS test relies on for its
// request in the clear.
struct Answer {
    int status = 0;
    std::string headers;  // the response's header lines, lower-cased names
    std::string body;
};

// One request with curl; EXTRA are more of its options.
Answer fetch(const std::string &url, std::vector<std::string> extra = {}) {
    // The headers go to standard error and the body to standard output, so the two never mix. The
    // status code is written after the body on a line of its own, where it can be cut off again.
    std::vector<std::string> argv = {CURL_PROGRAM, "-s",          "--max-time", "10",
                                     "-D",         "/dev/stderr", "-w",         "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const rn8209_test::ProgramRun run = rn8209_test::run_program(argv);
    Answer answer;
    // The body may hold line ends itself, so only the last one separates it from the status: the
    // output "{}\n\n200" gives the body "{}\n" and the status 200.
    const auto last = run.out.rfind('\n');
    if (last == std::string::npos)
        return answer;
    // curl writes 000 when it got no response, which reads as 0.
    answer.status = std::atoi(run.out.c_str() + last + 1);
    answer.body = run.out.substr(0, last);
    // Values are lower-cased along with the names, so a text searched for in the headers must be
    // lower-case throughout, as in "basic realm".
    for (char c : run.err)
        answer.headers += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer;
}

// With exceptions turned off, a body that is not JSON gives a discarded value instead of a throw.
// A polling caller can test is_object() on it and try again.
nlohmann::json json_of(const Answer &answer) {
    return nlohmann::json::parse(answer.body, nullptr, false);
}

// A null or a string is a plain mismatch here, so a reading that is absent fails the expectation
// instead of throwing. EXPECTED has to be positive: with 0 only an exact match passes, and with a
// negative value nothing does.
bool near(const nlohmann::json &value, double expected) {
    return value.is_number() && std::abs(value.get<double>() - expected) <= kTolerance * expected;
}

// rn8209-web on a free loopback port, started with ARGS after --listen and --assets.
class WebProgram {
  public:
    // Starts the process without waiting for it to accept connections; call listening() before the
    // first request. HTTPS only selects the scheme of url(), so the certificate options must still
    // be in ARGS.
    WebProgram(const TempDir &dir, std::vector<std::string> args, bool https = false)
        : log_(dir.file("web-" + std::to_string(port_) + ".log")) {
        std::vector<std::string> argv = {RN8209_WEB_PROGRAM, "--listen",
                                         "127.0.0.1:" + std::to_string(port_), "--assets",
                                         RN8209_WEB_ASSETS};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<ChildProcess>(argv, log_);
        url_ = (https ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }
    // Polls the port for up to 10 s, since the process needs a moment between its start and its
    // first accepted connection.
    bool listening() {
        return rn8209_test::wait_until([this] { return rn8209_test::port_accepts(port_); }, 10s);
    }
    std::string url(const std::string &path) const { return url_ + path; }
    std::string log() const { return rn8209_test::read_text(log_); }
    ChildProcess &process() { return *process_; }

  private:
    // Must stay declared before log_: members are initialised in declaration order, and the
    // constructor builds the log's name from this port.
    int port_ = rn8209_test::free_loopback_port();
    std::string log_;
    std::string url_;
    std::unique_ptr<ChildProcess> process_;
};

// One ready meter "hall" and one whose daemon is not there, "gone", shared by the suite: no test
// changes them.
class WebOfAMeter : public testing::Test {
  protected:
    // A failed ASSERT returns from here at once and leaves the later pointers null; SetUp() and
    // TearDownTestSuite() both cope with that. The meter is ready before the site starts, while
    // nothing is ever started on gone.sock, which keeps "gone" offline for the whole suite.
    static void SetUpTestSuite() {
        const auto &flash = rn8209_test::CalibratedFlash::once();
        ASSERT_TRUE(flash.ok()) << flash.why();
        dir_ = new TempDir("rn8209-web-e2e-");
        ASSERT_TRUE(dir_->ok());
        meter_ = new Meter(*dir_, "hall");
        // The copy comes before start(), so the meter begins with the calibrated contents.
        ASSERT_TRUE(flash.copy_to(*meter_));
        ASSERT_TRUE(meter_->start()) << meter_->log();
        ASSERT_TRUE(meter_->wait_ready(60s)) << meter_->log();
        web_ = new WebProgram(*dir_, {"--meter", "hall=" + meter_->socket(), "--meter",
                                      "gone=" + dir_->file("gone.sock")});
        ASSERT_TRUE(web_->listening()) << web_->log();
    }
    // Deletes in the reverse order of creation: the site first, then the meter it talks to, and
    // last the directory with their socket and logs. Deleting a pointer that is still null does
    // nothing.
    static void TearDownTestSuite() {
        delete web_;
        delete meter_;
        delete dir_;
    }
    // The null test comes first, because web_ is unset when the suite's set-up stopped early.
    // Without this guard a test would dereference it instead of being reported as skipped.
    void SetUp() override {
        if (web_ == nullptr || !web_->process().running())
            GTEST_SKIP() << "the site did not start";
    }

    static inline TempDir *dir_ = nullptr;
    static inline Meter *meter_ = nullptr;
    static inline WebProgram *web_ = nullptr;
};

TEST_F(WebOfAMeter, JsonEndpointsGiveTheLiveValuesAndSayWhichDaemonIsAway) {
    nlohmann::json board;
    // The site may accept connections before it has the first values of hall, so the board is
    // fetched until that meter is online. The is_object() test keeps a body that did not parse
    // from being indexed.
    ASSERT_TRUE(rn8209_test::wait_until(
        [&] {
            board = json_of(fetch(web_->url("/api/meters")));
            return board.is_object() && board["meters"][0]["status"] == "online";
        },
        10s))
        << board.dump();
    // The meters stand in the order of the --meter options: hall is 0 and gone is 1.
    const nlohmann::json &hall = board["meters"][0];
    EXPECT_EQ(hall["name"], "hall");
    EXPECT_TRUE(near(hall["snapshot"]["voltage_v"], 220.0)) << hall["snapshot"]["voltage_v"];
    EXPECT_TRUE(near(hall["snapshot"]["current_a"], 5.0)) << hall["snapshot"]["current_a"];
    // The three expected values belong together: 220 V times 5 A is 1100 W.
    EXPECT_TRUE(near(hall["snapshot"]["active_power_w"], 1100.0))
        << hall["snapshot"]["active_power_w"];
    const nlohmann::json &gone = board["meters"][1];
    EXPECT_EQ(gone["status"], "offline");
    EXPECT_TRUE(gone["snapshot"].is_null());
    // The problem text has to name the socket path, so that a reader can tell which daemon is
    // away.
    EXPECT_NE(gone["problem"].get<std::string>().find(dir_->file("gone.sock")), std::string::npos);
    // Two meters, so a total; none while one of them is away.
    EXPECT_TRUE(board["total"]["active_power_w"].is_null()) << board["total"];

    const nlohmann::json one = json_of(fetch(web_->url("/api/meters/hall")));
    EXPECT_EQ(one["name"], "hall");
    EXPECT_EQ(one["status"], "online");

    const nlohmann::json power = json_of(fetch(web_->url("/api/meters/hall/power")));
    ASSERT_EQ(power["meters"].size(), 1u) << power.dump();
    const nlohmann::json &steps = power["meters"][0]["active_power_w"];
    // 720 steps of 5000 ms each make 3,600,000 ms, one hour.
    EXPECT_EQ(steps.size(), 720u);
    // The newest step may still be null when no reading has fallen into it yet; the step before it
    // is checked then.
    EXPECT_TRUE(near(steps.back().is_null() ? steps[steps.size() - 2] : steps.back(), 1100.0))
        << steps.back();
    EXPECT_EQ(power["step_ms"], 5000);
}

TEST_F(WebOfAMeter, TheStreamStartsWithTheBoardThenRelaysEachRotation) {
    // -N stops curl from buffering its output, so each line can be read as it arrives. The 20 s
    // limit outlasts the waits below: at most 8 s for the opening lines, 6 s for the loop and 3 s
    // for a read begun just before its deadline.
    ChildProcess stream({CURL_PROGRAM, "-s", "-N", "--max-time", "20", web_->url("/api/stream")},
                        dir_->file("stream.log"));
    // In an event stream, retry tells the client how many milliseconds to wait before it
    // reconnects, and the empty line ends that block.
    EXPECT_EQ(stream.read_line(5s), "retry: 2000");
    EXPECT_EQ(stream.read_line(1s), "");
    EXPECT_EQ(stream.read_line(1s), "event: meters");
    const auto first = stream.read_line(1s);
    ASSERT_TRUE(first && first->rfind("data: ", 0) == 0) << first.value_or("nothing");
    // Then an event for each rotation of the meter (about a second each).
    std::vector<long> rotations;
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    // Ends on three counts or on the deadline, whichever comes first; the size check after the
    // loop tells the two apart.
    while (rotations.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const auto line = stream.read_line(3s);
        ASSERT_TRUE(line) << "no event within 3 s";
        // Skips the event names and the empty lines between events; only data lines carry JSON,
        // after a prefix of six characters.
        if (line->rfind("data: ", 0) != 0)
            continue;
        const auto view = nlohmann::json::parse(line->substr(6), nullptr, false);
        // Events of other meters, or without a snapshot, do not count as rotations of hall.
        if (view.value("name", "") == "hall" && view["snapshot"].is_object())
            rotations.push_back(view["snapshot"]["rotation"]["count"].get<long>());
    }
    ASSERT_EQ(rotations.size(), 3u);
    // Strictly rising counts are required, not consecutive ones: 7, 8, 10 passes, while a rotation
    // sent twice fails.
    EXPECT_LT(rotations[0], rotations[1]);
    EXPECT_LT(rotations[1], rotations[2]);
}

TEST_F(WebOfAMeter, ThePageAndItsFilesComeCompressedWithTagsAndAStrictPolicy) {
    const std::string page = rn8209_test::read_text(std::string(RN8209_WEB_ASSETS) + "/index.html");
    // Without --compressed curl does not ask for an encoding, so this body must equal the file on
    // disk byte for byte.
    const Answer plain = fetch(web_->url("/"));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, page);
    EXPECT_NE(plain.headers.find("content-security-policy: default-src 'self'"), std::string::npos)
        << plain.headers;
    EXPECT_NE(plain.headers.find("x-content-type-options: nosniff"), std::string::npos);

    // curl unpacks the body itself with this option, so the body is again compared with the plain
    // page; only the header shows that it travelled as gzip.
    const Answer packed = fetch(web_->url("/"), {"--compressed"});
    EXPECT_NE(packed.headers.find("content-encoding: gzip"), std::string::npos) << packed.headers;
    EXPECT_EQ(packed.body, page);

    const auto tag_at = packed.headers.find("etag: ");
    ASSERT_NE(tag_at, std::string::npos);
    // Takes what stands between "etag: " (six characters) and the carriage return, quotes
    // included. With the name at 100 and the return at 124, that is 18 characters from 106.
    const std::string tag =
        packed.headers.substr(tag_at + 6, packed.headers.find('\r', tag_at) - tag_at - 6);
    // The page's tag must not match another file, so this one is sent in full, while the same tag
    // on the page itself gives 304.
    EXPECT_EQ(fetch(web_->url("/assets/uPlot.iife.min.js"), {"-H", "If-None-Match: " + tag}).status,
              200);
    EXPECT_EQ(fetch(web_->url("/"), {"-H", "If-None-Match: " + tag}).status, 304);
    for (const char *asset :
         {"/assets/dashboard.js", "/assets/dashboard.css", "/assets/uPlot.iife.min.js",
          "/assets/uPlot.min.css", "/assets/favicon.svg"})
        EXPECT_EQ(fetch(web_->url(asset)).status, 200) << asset;
}

struct BadRequest {
    const char *method;
    const char *path;
    int status;
    const char *error;  // the JSON error code, or nullptr for a page that is not JSON
};

TEST_F(WebOfAMeter, BadRequestsAnswerWithTheirStatusAndSayWhy) {
    // Among the query cases are a range that ends before it starts, a missing, repeated or unknown
    // parameter, and limits that are not a number, too small, too large or beyond any integer
    // type. A meter that is not configured gives 404, whereas a configured one whose daemon is
    // away gives 503.
    const BadRequest kBadRequests[] = {
        {"GET", "/api/meters/kitchen", 404, "unknown_meter"},
        {"GET", "/api/meters/kitchen/power", 404, "unknown_meter"},
        {"GET", "/api/registers", 404, "not_found"},
        {"GET", "/assets/../../etc/passwd", 404, nullptr},
        {"GET", "/admin", 404, nullptr},
        {"POST", "/api/meters", 405, "read_only"},
        {"DELETE", "/api/meters/hall", 405, "read_only"},
        {"GET", "/api/meters/kitchen/history?from=2027-01-01&to=2027-01-02", 404, "unknown_meter"},
        {"GET", "/api/meters/hall/history?from=yesterday&to=2027-01-02", 400, "bad_request"},
        {"GET", "/api/meters/hall/history?from=2027-01-02&to=2027-01-01", 400, "bad_request"},
        {"GET", "/api/meters/hall/history?to=2027-01-02", 400, "bad_request"},
        {"GET", "/api/meters/hall/history?from=2027-01-01&to=2027-01-02&colour=red", 400,
         "bad_request"},
        {"GET", "/api/meters/hall/history?from=2027-01-01&from=2027-01-02&to=2027-01-03", 400,
         "bad_request"},
        {"GET", "/api/meters/hall/history?from=2027-01-01&to=2027-01-02&resolution=week", 400,
         "bad_request"},
        {"GET", "/api/meters/hall/events?limit=ten", 400, "bad_request"},
        {"GET", "/api/meters/hall/events?limit=0", 400, "bad_request"},
        {"GET", "/api/meters/hall/events?limit=99999999999999999999999", 400, "bad_request"},
        {"GET", "/api/events?limit=1001", 400, "bad_request"},
        {"GET", "/api/meters/gone/history?from=2027-01-01&to=2027-01-02", 503, "daemon_away"},
    };
    for (const BadRequest &bad : kBadRequests) {
        SCOPED_TRACE(std::string(bad.method) + " " + bad.path);
        // Without --path-as-is curl would resolve the "/../" parts itself, and the server would
        // never see the path under test.
        std::vector<std::string> options = {"--path-as-is", "-X", bad.method};
        // --data alone would turn a request into a POST; the -X given before keeps the method of
        // the table, so DELETE carries a body too.
        if (std::string(bad.method) != "GET")
            options.insert(options.end(), {"--data", "{}"});
        const Answer answer = fetch(web_->url(bad.path), options);
        EXPECT_EQ(answer.status, bad.status) << answer.body;
        if (bad.error) {
            EXPECT_EQ(json_of(answer).value("error", ""), bad.error) << answer.body;
        }
    }
    const nlohmann::json body = json_of(fetch(web_->url("/api/meters/kitchen")));
    EXPECT_EQ(body["message"], "no meter named \"kitchen\" here; the meters are hall, gone");
}

// The load profile and the event log come from the daemon with the meter's name; a range of a
// century is answered at once, a page at a time.
TEST_F(WebOfAMeter, HistoryAndEventsComeFromTheDaemonsWithTheirMeter) {
    const nlohmann::json mine =
        json_of(fetch(web_->url("/api/meters/hall/events?order=oldest_first")));
    // Both checks are fatal, because the element [0] read below exists only in a non-empty array.
    ASSERT_TRUE(mine["events"].is_array()) << mine.dump();
    ASSERT_FALSE(mine["events"].empty());
    EXPECT_EQ(mine["meter"], "hall");
    EXPECT_EQ(mine["events"][0]["kind"], "start");

    const nlohmann::json all = json_of(fetch(web_->url("/api/events?limit=3")));
    ASSERT_TRUE(all["events"].is_array()) << all.dump();
    // The limit holds for the merged list, and an absent daemon does not fail the request: it is
    // listed under "unavailable" beside the events of the others.
    EXPECT_LE(all["events"].size(), 3u);
    EXPECT_EQ(all["events"][0]["meter"], "hall");
    ASSERT_EQ(all["unavailable"].size(), 1u) << all.dump();
    EXPECT_EQ(all["unavailable"][0]["meter"], "gone");

    // "At once" is bounded by the 10 s that fetch() gives curl: a slower answer would leave a
    // status other than 200 or a cut-off body.
    const Answer century =
        fetch(web_->url("/api/meters/hall/history?from=1970-01-01T00:00:00Z&to=2070-01-01T00:00:00Z"
                        "&resolution=interval"));
    const nlohmann::json rows = json_of(century);
    ASSERT_EQ(century.status, 200) << century.body;
    EXPECT_EQ(rows["meter"], "hall");
    EXPECT_EQ(rows["resolution"], "interval");
    EXPECT_TRUE(rows["rows"].is_array());
}

// ---- The login. No daemon is needed: the page is refused or served before any meter matters.

class WebLogin : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a test starts the program that reads it. The first line also checks that comments
        // are accepted.
        std::ofstream(dir_.file("users")) << "# the page's users\nadmin:" << kSha512Right << "\n";
    }
    TempDir dir_{"rn8209-web-login-"};
};

TEST_F(WebLogin, RightPasswordsGetInWrongOnesAre401AndThenRateLimited) {
    WebProgram web(dir_,
                   {"--meter", "a=" + dir_.file("a.sock"), "--password-file", dir_.file("users")});
    ASSERT_TRUE(web.listening()) << web.log();
    const Answer none = fetch(web.url("/"));
    EXPECT_EQ(none.status, 401);
    EXPECT_NE(none.headers.find("www-authenticate: basic realm=\"rn8209 meters\""),
              std::string::npos)
        << none.headers;
    // Succeeds although no daemon listens on a.sock: an absent meter is reported inside the board,
    // not as a failed request.
    EXPECT_EQ(fetch(web.url("/api/meters"), {"-u", "admin:right"}).status, 200);
    EXPECT_EQ(fetch(web.url("/"), {"-u", "admin:right"}).status, 200);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch(web.url("/api/meters"), {"-u", "admin:guess" + std::to_string(i)}).status,
                  401)
            << i;
    // guess0 to guess4 were each answered 401, so this sixth wrong password is the first to meet
    // the limit.
    const Answer limited = fetch(web.url("/api/meters"), {"-u", "admin:guess5"});
    EXPECT_EQ(limited.status, 429);
    EXPECT_NE(limited.headers.find("retry-after: 1"), std::string::npos) << limited.headers;
    // While limited, the right password waits too: guessing cannot go faster than the limit.
    EXPECT_EQ(fetch(web.url("/api/meters"), {"-u", "admin:right"}).status, 429);
    // The limit is not tied to one user name: another name from the same address is held back as
    // well.
    EXPECT_EQ(fetch(web.url("/api/meters"), {"-u", "nobody:right"}).status, 429);
    EXPECT_NE(web.log().find("<4>rn8209-web: a wrong user or password from 127.0.0.1"),
              std::string::npos)
        << web.log();
}

TEST_F(WebLogin, APasswordFileWithAClearPasswordIsRefusedAtStart) {
    std::ofstream(dir_.file("clear")) << "admin:" << kSha512Right << "\nguest:guest\n";
    const auto run = rn8209_test::run_program(
        {RN8209_WEB_PROGRAM, "--listen", "127.0.0.1:1", "--password-file", dir_.file("clear")}, "",
        10s);
    // Refused settings end the program with 2; a taken port or an unreadable page file ends it
    // with 1, as the last test checks.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "<3>rn8209-web: " + dir_.file("clear") +
                           ":2: the password of \"guest\" is not a crypt(3) hash: the file holds "
                           "hashes, never a clear password (make one with 'mkpasswd' or 'openssl "
                           "passwd -6')\n");
}

// ---- HTTPS.

class WebTls : public testing::Test {
  protected:
    // curl checks the address in the URL against the certificate, hence the subjectAltName with
    // the IP. -nodes leaves the key without a passphrase, so the server can load it unattended.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // A self-signed certificate for 127.0.0.1.
        const auto made = rn8209_test::run_program(
            {OPENSSL_PROGRAM, "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_.file("key.pem"), "-out",
             dir_.file("cert.pem")});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    TempDir dir_{"rn8209-web-tls-"};
};

TEST_F(WebTls, ServesHttpsWithTheGivenCertificateAndNothingInTheClear) {
    WebProgram web(dir_,
                   {"--meter", "a=" + dir_.file("a.sock"), "--tls-cert", dir_.file("cert.pem"),
                    "--tls-key", dir_.file("key.pem")},
                   true);
    ASSERT_TRUE(web.listening()) << web.log();
    // --cacert makes curl accept this self-signed certificate; without it the verification would
    // fail and the status would be 0.
    const Answer answer = fetch(web.url("/api/meters"), {"--cacert", dir_.file("cert.pem")});
    EXPECT_EQ(answer.status, 200) << web.log();
    EXPECT_EQ(json_of(answer)["meters"][0]["name"], "a");
    std::string plain = web.url("/api/meters");
    // Replaces the five letters of "https" and keeps the rest, so the request goes to the same
    // port and path without TLS.
    plain.replace(0, 5, "http");
    EXPECT_EQ(fetch(plain).status, 0);  // no HTTP answer on the HTTPS port
    EXPECT_NE(web.log().find("<6>rn8209-web: serving https://127.0.0.1:"), std::string::npos);
}

TEST_F(WebTls, AKeyThatIsNotTheCertificatesIsRefusedAtStart) {
    // A sound key of the same kind and curve, so the only thing wrong is that it does not belong
    // to the certificate.
    ASSERT_EQ(
        rn8209_test::run_program({OPENSSL_PROGRAM, "genpkey", "-algorithm", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-out", dir_.file("other.pem")})
            .exit_code,
        0);
    const auto run =
        rn8209_test::run_program({RN8209_WEB_PROGRAM, "--listen",
                                  "127.0.0.1:" + std::to_string(rn8209_test::free_loopback_port()),
                                  "--assets", RN8209_WEB_ASSETS, "--tls-cert",
                                  dir_.file("cert.pem"), "--tls-key", dir_.file("other.pem")},
                                 "", 10s);
    EXPECT_EQ(run.exit_code, 2);
    const std::string refusal = "<3>rn8209-web: cannot serve HTTPS with the certificate " +
                                dir_.file("cert.pem") + " and the key " + dir_.file("other.pem") +
                                ": ";
    // rfind() with position 0 tests only whether the text begins with the refusal; the cause after
    // the colon is left open.
    EXPECT_EQ(run.err.rfind(refusal, 0), 0u) << run.err;
}

// ---- Starting.

TEST(WebStart, ATakenPortOrMissingPageFilesEndItWithExitCodeOne) {
    TempDir dir("rn8209-web-start-");
    ASSERT_TRUE(dir.ok());
    WebProgram first(dir, {"--meter", "a=" + dir.file("a.sock")});
    ASSERT_TRUE(first.listening()) << first.log();
    const std::string taken = first.url("").substr(std::string("http://").size());
    auto run = rn8209_test::run_program(
        {RN8209_WEB_PROGRAM, "--listen", taken, "--assets", RN8209_WEB_ASSETS}, "", 10s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "<3>rn8209-web: cannot listen on " + taken +
                           " (is the port taken, or the address not one of this machine's?)\n");
    // The temporary directory exists but has no index.html, so reading the page's files is what
    // fails.
    run = rn8209_test::run_program({RN8209_WEB_PROGRAM, "--assets", dir.path()}, "", 10s);
    EXPECT_EQ(run.exit_code, 1);
    const std::string missing =
        "<3>rn8209-web: cannot read the page's file " + dir.path() + "/index.html: ";
    EXPECT_EQ(run.err.rfind(missing, 0), 0u) << run.err;
    // The failed starts must not have disturbed the program that was already serving.
    EXPECT_TRUE(first.process().running());
}

}  // namespace
