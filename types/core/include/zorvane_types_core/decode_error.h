// DecodeError: why a JSON message could not be read.
#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace zorvane_types_core {

// The reader's message, e.g. "missing field `symbol` at line 1 column 80".
// Texts that came from the message itself are quoted as they were received;
// whoever writes the message somewhere must escape it for that place.
struct DecodeError {
  std::string message;
};

template <class T>
using DecodeResult = boost::system::result<T, DecodeError>;

}  // namespace zorvane_types_core
