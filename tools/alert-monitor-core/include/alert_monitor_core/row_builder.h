// Row building: an evaluated alert from the broker becomes a display row.
//
// The functions are pure: they read the message, copy what the row keeps
// into the row's one buffer of texts and return the new row. None can fail:
// every message that decoded yields a row. Times become local time with the
// machine's zone (TZ honoured) at the moment of the call.
#pragma once

#include "alert_monitor_core/alert_row.h"
#include "zorvane_types_alerts/evaluated_alert.h"

namespace alert_monitor_core::formatter {

// The row of the enriched part of a message: the alert's values, the type
// and tier texts, the volume, float and market-cap short forms, the move,
// details text, bar time and reversal signals of its kind of details, and
// the HOD-break figures (break count, acceleration ratio, break velocity,
// move from the previous close) for HOD breaks only. The evaluation fields
// hold placeholders: recommendation CAUTION, confidence 0, no win rate, no
// sample size, no reasoning.
AlertRow from_enriched(const zorvane_types_alerts::EnrichedAlert& enriched);

// from_enriched of the message's enriched part, with the recommendation,
// confidence, win rate, sample size and reasoning of the evaluation.
AlertRow from_evaluated(const zorvane_types_alerts::EvaluatedAlert& evaluated);
// The same row from the viewing form, while the message it views lives: the
// broker path's form, which decodes without copying a text until the row
// takes the texts it keeps.
AlertRow from_evaluated(const zorvane_types_alerts::EvaluatedAlertView& evaluated);

}  // namespace alert_monitor_core::formatter
