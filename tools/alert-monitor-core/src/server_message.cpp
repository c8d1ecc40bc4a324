/*
 * Decodes one JSON text into a ServerMessage, a tagged object with its kind under "type" and its
 * content under "data". decode_document hands the parsed root to read_server_message, which finds
 * both members, turns the tag into a MessageType and lets the reader for that kind fill the
 * matching alternative. Errors carry the path of the member at fault.
 */
#include "alert_monitor_core/server_message.h"

#include <array>
#include <optional>
#include <span>

#include "alert_monitor_core/alert_row_json.h"
#include "zorvane_types_json/document.h"
#include "zorvane_types_json/record_reader.h"
#include "zorvane_types_json/records.h"

namespace alert_monitor_core::ws_consumer {
namespace {

namespace json = zorvane_types_json;

// In the order of the ServerMessage alternatives.
constexpr std::array<std::string_view, 4> MESSAGE_TYPES = {"Alert", "NewsContext", "Status",
                                                           "Ping"};
// The values are positions in MESSAGE_TYPES, because the index found for a tag is cast straight to
// this type. A new kind needs the same place in both lists.
enum class MessageType : std::size_t { Alert, NewsContext, Status, Ping };

constexpr json::RecordSpec STATUS{
    "struct StatusMessage",
    std::to_array({json::required_field<&StatusMessage::connected>("connected")})};

bool read_server_message(simdjson::dom::element value, ServerMessage& out, const json::Path& at,
                         json::DecodeError& error) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return json::invalid_type(value, "adjacently tagged enum ServerMessage", at, error);
  }
  // The tag and the content may come in either order, so both are found
  // before either is read.
  std::optional<simdjson::dom::element> tag;
  std::optional<simdjson::dom::element> data;
  // The parsed object keeps repeated keys, so the loop itself has to reject a second "type" or
  // "data". Other keys are ignored.
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.key == "type") {
      if (tag) return json::duplicate_field("type", at, error);
      tag = member.value;
    } else if (member.key == "data") {
      if (data) return json::duplicate_field("data", at, error);
      data = member.value;
    }
  }
  if (!tag) return json::missing_field("type", at, error);
  std::size_t index = 0;
  if (!json::read_wire_name(*tag, MESSAGE_TYPES.data(), MESSAGE_TYPES.size(), "ServerMessage",
                            index, at.child("type"), error)) {
    return false;
  }
  const auto type = static_cast<MessageType>(index);
  if (type == MessageType::Ping) {
    // A unit variant: no content, or a null one.
    if (data && !data->is_null()) {
      return json::invalid_type(*data, "unit variant ServerMessage::Ping", at.child("data"), error);
    }
    // Both {"type":"Ping"} and {"type":"Ping","data":null} end here.
    out.emplace<PingMessage>();
    return true;
  }
  // Only an absent member fails here; a null one counts as present and goes to the reader of its
  // kind.
  if (!data) return json::missing_field("data", at, error);
  const json::Path content = at.child("data");
  // Each alternative is put into out before its content is read, so after a failure out may hold a
  // partly filled message.
  switch (type) {
    case MessageType::Alert:
      return formatter::read_alert_row(*data, out.emplace<formatter::AlertRow>(), content, error);
    case MessageType::NewsContext:
      return json::read_news_context(*data, out.emplace<zorvane_types_news::NewsContext>(), content,
                                     error);
    case MessageType::Status:
      return json::read_record<STATUS>(*data, out.emplace<StatusMessage>(), content, error);
    // Ping has already returned above; the case only completes the switch.
    case MessageType::Ping:
      break;
  }
  return true;
}

}  // namespace

zorvane_types_core::DecodeResult<ServerMessage> decode_server_message(std::string_view text) {
  return json::decode_document<ServerMessage>(std::span<const char>(text.data(), text.size()),
                                              &read_server_message);
}

}  // namespace alert_monitor_core::ws_consumer
