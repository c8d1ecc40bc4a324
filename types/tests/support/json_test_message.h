// JsonMessage: a JSON object assembled from raw members, for decoder tests.
// Cases start from a valid message and replace, drop or add members, so each
// case shows only what it changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zorvane_test {

class JsonMessage {
 public:
  JsonMessage() = default;
  JsonMessage(std::initializer_list<std::pair<std::string, std::string>> members)
      : members_(members) {}

  // `key` set to the raw JSON `value`, in place if present, else appended.
  JsonMessage with(const std::string& key, const std::string& value) const {
    JsonMessage copy = *this;
    for (auto& member : copy.members_) {
      if (member.first == key) {
        member.second = value;
        return copy;
      }
    }
    copy.members_.emplace_back(key, value);
    return copy;
  }

  JsonMessage without(const std::string& key) const {
    JsonMessage copy = *this;
    std::erase_if(copy.members_, [&](const auto& member) { return member.first == key; });
    return copy;
  }

  // Appends `key` even if it is already present.
  JsonMessage plus(const std::string& key, const std::string& value) const {
    JsonMessage copy = *this;
    copy.members_.emplace_back(key, value);
    return copy;
  }

  std::string json() const {
    std::string out = "{";
    for (const auto& [key, value] : members_) {
      if (out.size() > 1) out += ',';
      out += '"' + key + "\":" + value;
    }
    return out + '}';
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace zorvane_test
