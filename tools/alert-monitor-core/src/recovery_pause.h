// The pause between attempts, as both alert sources carry it out: the
// recovery machine's Wait step raced against the shutdown flag.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "alert_monitor_core/flag_watch.h"
#include "alert_monitor_core/recovery.h"

namespace alert_monitor_core::recovery {

// Carries out `wait`, the Wait step that `machine` answered last: waits on
// `flag`'s wakeup until the step's wake_at, or until the flag changes. A
// wake-up that is no change of the flag (one left over from the attempt
// before) waits on. Returns the machine's answer to what ended the wait
// (which may be another Wait, for a timer that fired early).
boost::asio::awaitable<Step> pause(Recovery& machine, Step wait, FlagWatch& flag);

}  // namespace alert_monitor_core::recovery
