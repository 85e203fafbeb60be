// The history and events endpoints: a page's query parameters made into the daemon's history or
// events request, asked on a connection of its own, and the answer given back as JSON with the
// meter's name (docs/web.md). The daemon judges the times and ranges; rn8209-web only checks
// that each parameter is one it knows and that numbers are numbers.
#pragma once

#include <map>
#include <string>

#include "tools/web/web_options.h"

namespace rn8209_web {

// An endpoint's answer: its HTTP status and JSON text.
struct QueryAnswer {
    int status = 200;
    std::string json;
};

using QueryParameters = std::multimap<std::string, std::string>;

// GET /api/meters/NAME/history: from, to, resolution.
QueryAnswer query_history(const MeterSource &meter, const QueryParameters &parameters);
// GET /api/meters/NAME/events: from, to, limit, order, after.
QueryAnswer query_events(const MeterSource &meter, const QueryParameters &parameters);
// GET /api/events: the latest LIMIT (default 20, at most 1000) events of every meter, newest
// first, each with its meter; the meters that could not be asked are listed with why.
QueryAnswer latest_events(const std::vector<MeterSource> &meters,
                          const QueryParameters &parameters);

}  // namespace rn8209_web
