// rn8209-exporter: Prometheus metrics of one rn8209d meter over HTTP.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <CivetServer.h>
#include <prometheus/text_serializer.h>

#include "meter_source.h"
#include "tools/client/rn8209_client.h"
#include "tools/common/endpoint.h"
#include "tools/common/log.h"
#include "tools/exporter/exporter_options.h"

namespace {

constexpr std::string_view kProgram = "rn8209-exporter";
constexpr std::string_view kDefaultMeterName = "meter";

// Blocks SIGTERM and SIGINT in every thread (the HTTP server's included) and waits for one.
void wait_for_stop() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    int signal = 0;
    sigwait(&stop, &signal);
}

// /metrics: the meter's families in the text format, and nothing of the HTTP server's own
// (prometheus-cpp's exposer adds a latency summary whose quantiles read NaN before they have
// samples).
class MetricsPage : public CivetHandler {
  public:
    explicit MetricsPage(const rn8209_exporter::MeterSource &source) : source_(source) {}

    bool handleGet(CivetServer * /*server*/, mg_connection *connection) override {
        const std::string body = prometheus::TextSerializer().Serialize(source_.Collect());
        mg_printf(connection,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                  "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                  body.size());
        mg_write(connection, body.data(), body.size());
        return true;
    }

  private:
    const rn8209_exporter::MeterSource &source_;
};

void block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    const rn8209_exporter::ParseOutcome parsed =
        rn8209_exporter::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const rn8209_exporter::ExporterOptions &options = *parsed.options;
    const std::string socket = options.socket.empty()
                                   ? rn8209_client::default_socket_path(
                                         options.name.empty() ? kDefaultMeterName : options.name)
                                   : options.socket;
    block_stop_signals();
    const std::string listen = rn8209_tools::endpoint_text(options.listen);
    try {
        const rn8209_exporter::MeterSource source(socket, options.name);
        MetricsPage page(source);
        CivetServer server({"listening_ports", listen, "num_threads", "2"});
        server.addHandler("/metrics", page);
        rn8209_tools::log(rn8209_tools::Priority::info, kProgram,
                          "serving http://" + listen + "/metrics for the daemon at " + socket);
        wait_for_stop();
    } catch (const std::exception &e) {
        rn8209_tools::log(rn8209_tools::Priority::error, kProgram,
                          "cannot listen on " + listen +
                              " (is the port taken, or the address not one of this machine's?): " +
                              std::string(e.what()));
        return 1;
    }
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram, "stopped");
    return 0;
}
