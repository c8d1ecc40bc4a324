/*
 * Renders a path by recursing to the root first, so that outer steps come out before inner ones,
 * as in articles[2].headline.
 */
#include "zorvane_types_json/path.h"

namespace zorvane_types_json {

std::string Path::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Path::append_to(std::string& out) const {
  if (parent_ == nullptr) return;
  parent_->append_to(out);
  if (is_index_) {
    out += '[';
    out += std::to_string(index_);
    out += ']';
  } else {
    if (!out.empty()) out += '.';
    out += key_;
  }
}

}  // namespace zorvane_types_json
