// JSON as the service writes and reads it: the API's one type (api/json.h), built without
// exceptions, so bad input is checked and never thrown.
#pragma once

#include "api/json.h"

namespace rn8209_service {

using json = rn8209_api::Json;
using rn8209_api::dump;

}  // namespace rn8209_service
