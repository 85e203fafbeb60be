// The history and events commands (docs/local-api.md): a request's fields are checked on the
// API thread, its query runs on a thread of its own, so that a query over years holds up neither
// the API thread nor the chip thread, and its answer goes to the request's sink. Queries run one
// at a time in the order they came; the API server bounds how many wait (one per connection, a
// few per user), and every answer is one page (api/history.h) with where the next one starts.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/api.h"
#include "service/history_store.h"
#include "service/json.h"

namespace rn8209_service {

class HistoryQueries {
  public:
    explicit HistoryQueries(const HistoryStore &store);
    // Waits for the query in progress; those still queued are not answered.
    ~HistoryQueries();
    HistoryQueries(const HistoryQueries &) = delete;
    HistoryQueries &operator=(const HistoryQueries &) = delete;

    // On the API thread: a bad request is answered at once, a good one from the query thread.
    // ID_JSON: the request's "id" as JSON text, empty without one.
    void history(const json &request, const std::string &id_json, const ReplySink &sink);
    void events(const json &request, const std::string &id_json, const ReplySink &sink);

  private:
    void post(std::function<void()> query);
    void run();

    const HistoryStore &store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace rn8209_service
