// The client library's view of our values: byte ranges and field tables.
#pragma once

#include <amqp.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_common/amqp/consumer.h"
#include "zorvane_common/amqp/types.h"

namespace zorvane_common::amqp::detail {

// A byte range over `text`, which must outlive it.
inline amqp_bytes_t as_bytes(std::string_view text) noexcept {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// An error when `value` does not fit an AMQP short string (255 bytes); such a
// method would not even be encodable.
std::optional<ClientError> check_short_string(std::string_view what, std::string_view value);

// A field table over `table`, which must outlive it and stay unchanged.
class EncodedTable {
 public:
  explicit EncodedTable(const FieldTable& table);
  amqp_table_t get() const noexcept {
    return amqp_table_t{static_cast<int>(entries_.size()),
                        const_cast<amqp_table_entry_t*>(entries_.data())};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Reads the headers the program acts on into `delivery`: the reason of the
// newest dead-lettering (x-death) and the offset in a stream queue
// (x-stream-offset). Values of another shape than the broker sends are
// ignored.
void read_delivery_headers(const amqp_table_t& headers, Delivery& delivery);

}  // namespace zorvane_common::amqp::detail
