// The local API's requests: one JSON object per line, answered with one or more lines (see
// docs/local-api.md). Answers from the snapshot come at once; commands that need the chip run as
// jobs on the chip thread and answer from there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/meter.h"

namespace rn8209_service {

inline constexpr size_t kLongestRequestLine = 65536;

// A connected client, judged once from its credentials.
struct Peer {
    uint64_t id = 0;  // unique per connection, from 1
    uid_t uid = 0;
    gid_t gid = 0;
    bool admin = false;  // may write, calibrate and clear the energy
    pid_t pid = 0;       // as the kernel recorded it at connect; 0: unknown
};

class HistoryQueries;

// Receives the answer lines of one request (without newline); final marks its last line. Called
// on the API thread for immediate answers and on the chip thread for jobs.
using ReplySink = std::function<void(std::string line, bool final)>;

enum class Handled {
    answered,  // the final line went to the sink already
    pending,   // the final line comes from a job on the chip thread, or went to the sink already
    watching,  // answered; the client now gets a snapshot after every rotation
};

// What a watch request started: its "id" as JSON text (empty without one), to be copied into
// every snapshot line, and the sequence number of the snapshot it was answered with.
struct WatchStart {
    std::string id;
    uint64_t sequence = 0;
};

// Handles one request line; *watch is filled for a watch. history: the history database's
// queries (history_queries.h), null when the daemon keeps no history.
Handled handle_request(Meter &meter, const Peer &peer, std::string_view line, const ReplySink &sink,
                       WatchStart *watch, HistoryQueries *history = nullptr);

// A snapshot answer line: {"ok": true, ["id": ID,] "snapshot": SNAPSHOT}.
std::string snapshot_line(const std::string &id_json, const std::string &snapshot_json);
// An answer line: ANSWER with the request's "id" (ID_JSON, its JSON text; empty for none).
std::string answer_line(json answer, const std::string &id_json);
// An error line with a stable code and a sentence.
std::string error_line(const std::string &id_json, std::string_view code, std::string_view message);

// What a client whose session is open needs when it goes away (on the API thread): an abort
// of its session is its event.
void client_gone(Meter &meter, const Peer &peer);

}  // namespace rn8209_service
