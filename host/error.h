// Errors as values: every fallible operation of the host returns Result<T> or Status.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace studora {

// An error carries the fixed text that the caller may show or log.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace studora
