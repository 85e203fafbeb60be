// rn8209ctl monitor: a live view redrawn after every rotation, one line per rotation when
// standard output is not a terminal, or one snapshot per line with --json.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "api/commands.h"
#include "api/snapshot.h"
#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/commands.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/sparkline.h"
#include "tools/rn8209ctl/src/terminal.h"

namespace rn8209_ctl {

using rn8209_api::Json;
using rn8209_client::Connection;
using rn8209_client::Error;
using rn8209_client::Failure;

namespace {

// Shows the daemon's snapshots as they arrive, as JSON, as one text line each, or as a full-screen
// view. run_monitor sends the watch request once, then waits in steps of one second; the latest
// snapshot is kept, so that the live view can be redrawn with a notice when a step brings none.
// live_view only builds the text and LiveScreen writes it, while a History of active power, filled
// in live mode only, supplies the sparkline. The stop flag of terminal.h ends the loop.
constexpr std::size_t kHistoryRotations = 120;

// The alternate screen with a hidden cursor while it lives; the terminal as it was afterwards,
// whichever way the monitor ends.
class LiveScreen {
  public:
    LiveScreen() { put(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J"); }
    ~LiveScreen() { put(STDOUT_FILENO, "\x1b[?25h\x1b[?1049l"); }
    LiveScreen(const LiveScreen &) = delete;
    LiveScreen &operator=(const LiveScreen &) = delete;

    // Overwrites the screen with LINES (each ending in a newline) and clears what is left below.
    void draw(const std::string &lines) {
        // Goes to the top left and overwrites instead of clearing first, which would flicker. Each
        // line ends with an erase to the right edge, so a shorter value leaves no remains of a
        // longer one, and the frame goes out in one put.
        std::string frame = "\x1b[H";
        std::size_t start = 0;
        while (start < lines.size()) {
            const std::size_t end = lines.find('\n', start);
            frame += lines.substr(start, end - start) + "\x1b[K\r\n";
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        frame += "\x1b[J";
        put(STDOUT_FILENO, frame);
    }
};

// Asked again for each frame, so a resized window counts from the next draw; 80 stands in when the
// size is unknown or zero.
int terminal_columns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// Pads the first three cells so that the right value starts after 53 characters (2 + 16 + 18 +
// 17); a longer cell is not cut to its width but pushes the rest along.
std::string two_columns(const char *left_label, const std::string &left, const char *right_label,
                        const std::string &right) {
    char text[160];
    std::snprintf(text, sizeof text, "  %-16s%-18s%-17s%s\n", left_label, left.c_str(), right_label,
                  right.c_str());
    return text;
}

std::string live_view(const GlobalOptions &options, const rn8209_api::Snapshot &s,
                      const History &power, bool utf8, const std::string &notice) {
    // A snapshot without energy gives nullopt here, which with_unit prints as "n/a", so the rows
    // stay in place.
    const auto all = [&s](double rn8209_api::EnergyBlock::*member) {
        return s.energy ? std::optional<double>((*s.energy)[0].*member) : std::nullopt;
    };
    std::string out = "rn8209ctl monitor: meter " + rn8209_api::dump(rn8209_api::Json(s.name)) +
                      " at " + options.socket + "   (Ctrl-C to quit)\n";
    out += time_text(s.time_ms, zone_of(options.utc));
    out += "   state " + state_words(s.state);
    out += std::string("   chip ") + rn8209_api::chip_status_text(s.chip_status);
    out += "   rotation " + std::to_string(s.rotation_count) + "\n\n";
    out += two_columns("voltage", with_unit(s.voltage_v, 2, "V"), "active power",
                       with_unit(s.active_power_w, 1, "W"));
    out += two_columns("current", with_unit(s.current_a, 4, "A"), "reactive power",
                       with_unit(s.reactive_power_var, 1, "var"));
    out += two_columns("frequency", with_unit(s.frequency_hz, 2, "Hz"), "apparent power",
                       with_unit(s.apparent_power_va, 1, "VA"));
    out += two_columns("power factor", fixed(s.power_factor, 3), "tariff",
                       s.tariff ? std::to_string(*s.tariff) : "none");
    out += "\n";
    out += two_columns(
        "import active", with_unit(all(&rn8209_api::EnergyBlock::import_active), 4, "kWh"),
        "import reactive", with_unit(all(&rn8209_api::EnergyBlock::import_reactive), 4, "kvarh"));
    out += two_columns(
        "export active", with_unit(all(&rn8209_api::EnergyBlock::export_active), 4, "kWh"),
        "export reactive", with_unit(all(&rn8209_api::EnergyBlock::export_reactive), 4, "kvarh"));
    if (s.flash && !rn8209_api::flash_healthy(*s.flash)) {
        out += "\n  flash: " + flash_words(s.flash) + "\n";
    }
    out += "\n";
    const auto low = power.min();
    const auto high = power.max();
    out += "  active power, last " + std::to_string(power.size()) + " rotations";
    if (low && high) {
        out += " (min " + fixed(*low, 1) + " W, max " + fixed(*high, 1) + " W)";
    }
    out += "\n";
    const std::string line = power.sparkline(utf8);
    // The newest values that fit the width; a block character takes 3 bytes and one column.
    const std::size_t bytes_per_value = utf8 ? 3 : 1;
    // 80 columns give 76 values. The floor of 10 also keeps a very narrow terminal from giving a
    // negative number, which the cast would turn into a huge size.
    const std::size_t fit = static_cast<std::size_t>(std::max(10, terminal_columns() - 4));
    const std::size_t values = line.size() / bytes_per_value;
    out += "  " + (values > fit ? line.substr((values - fit) * bytes_per_value) : line) + "\n";
    if (!notice.empty()) {
        out += "\n  " + notice + "\n";
    }
    return out;
}

}  // namespace

void run_monitor(const GlobalOptions &options) {
    Connection daemon(options.socket);
    // The handlers go in before the screen is switched: the default action of SIGINT would end the
    // process without running ~LiveScreen and leave the cursor hidden.
    catch_stop_signals();
    daemon.stop_when(&stop_requested);
    daemon.send(rn8209_api::request(rn8209_api::kWatchCommand));

    const bool live = !options.json && is_terminal(STDOUT_FILENO);
    std::optional<LiveScreen> screen;
    const bool utf8 = live && utf8_terminal();
    if (live) {
        screen.emplace();
    }
    History power(kHistoryRotations);
    std::optional<rn8209_api::Snapshot> last;
    int silent_seconds = 0;
    for (;;) {
        Json line;
        try {
            // The one-second limit lets each timeout count as a second of silence: three in a row
            // show "no new rotation for 3 s", and the next answer sets the count back to 0.
            line = daemon.next_ok(std::chrono::seconds(1));
        } catch (const Error &e) {
            // A stop signal is the normal way out, so it returns without an error. Failures other
            // than a timeout go on to the caller, whose handler runs after ~LiveScreen has
            // restored the terminal.
            if (e.kind() == Failure::interrupted) {
                return;
            }
            if (e.kind() != Failure::timeout) {
                throw;
            }
            ++silent_seconds;
            if (screen && last) {
                screen->draw(
                    live_view(options, *last, power, utf8,
                              "no new rotation for " + std::to_string(silent_seconds) + " s"));
            }
            continue;
        }
        silent_seconds = 0;
        auto snapshot = daemon.read<rn8209_api::Snapshot>(line, rn8209_api::kWatchCommand.answer);
        if (options.json) {
            // Prints the answer's own JSON member, not the Snapshot read from it. The flush hands
            // each line to a pipe's reader at once instead of leaving it in a buffer.
            std::cout << rn8209_api::dump(daemon.member(line, rn8209_api::kWatchCommand.answer))
                      << "\n"
                      << std::flush;
        } else if (!screen) {
            std::cout << snapshot_line(snapshot, zone_of(options.utc)) << "\n" << std::flush;
        } else {
            // Added before drawing, so that the sparkline ends with this rotation; the redraws
            // after a timeout add nothing.
            power.add(snapshot.active_power_w);
            screen->draw(live_view(options, snapshot, power, utf8, ""));
        }
        last = std::move(snapshot);
    }
}

}  // namespace rn8209_ctl
