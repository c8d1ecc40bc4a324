// Value readers (value_readers.h shape) for the shared message records, for
// messages that carry one of them inside a larger object. Each checks that
// the value is a JSON object and reads it by the record's presence rules.
#pragma once

#include <simdjson.h>

#include "zorvane_types_alerts/evaluated_alert.h"
#include "zorvane_types_json/errors.h"
#include "zorvane_types_json/path.h"
#include "zorvane_types_news/news_context.h"

namespace zorvane_types_json {

bool read_evaluated_alert(simdjson::dom::element value, zorvane_types_alerts::EvaluatedAlert& out,
                          const Path& at, DecodeError& error);
// The same record as views into the parsed document.
bool read_evaluated_alert(simdjson::dom::element value,
                          zorvane_types_alerts::EvaluatedAlertView& out, const Path& at,
                          DecodeError& error);

bool read_news_context(simdjson::dom::element value, zorvane_types_news::NewsContext& out,
                       const Path& at, DecodeError& error);

}  // namespace zorvane_types_json
