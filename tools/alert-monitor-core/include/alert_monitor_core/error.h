// Error: the application layer's error, a message with a chain of causes.
//
// Every layer that passes an error up puts its own context in front, so the
// chain reads from the outermost message to the innermost cause.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>
#include <vector>

namespace alert_monitor_core {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // An empty message. Exists because boost::system::result<T, Error>::error()
  // needs a default-constructible error type; no operation returns it.
  Error() : Error(std::string()) {}

  // Returns this error with `message` as the new outermost message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::string& message() const noexcept { return chain_.front(); }
  // Outer to inner, the outermost message first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace alert_monitor_core
