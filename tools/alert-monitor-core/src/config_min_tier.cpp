#include "alert_monitor_core/config.h"

namespace alert_monitor_core::config {

// Any text is accepted as min_tier; what names neither A nor B shows every
// tier. Only a single a/A or b/B upper-cases to exactly "A" or "B" (no other
// character, ASCII or not, has those upper-case forms), so comparing the one
// byte is the whole rule.
zorvane_types_core::QualityTier Config::min_quality_tier() const {
  using zorvane_types_core::QualityTier;
  const std::string& text = display.min_tier;
  if (text.size() != 1) return QualityTier::C;
  switch (text[0]) {
    case 'a':
    case 'A':
      return QualityTier::A;
    case 'b':
    case 'B':
      return QualityTier::B;
    default:
      return QualityTier::C;
  }
}

}  // namespace alert_monitor_core::config
