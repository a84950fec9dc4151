#pragma once
// The result of a stream operation: a value, or an error with a kind and the
// text callers log or test.
#include <string>
#include <utility>
#include <variant>

namespace zorvik {

enum class IoErrorKind {
  Os,                 // as the operating system reported it
  UnexpectedEof,      // the stream ended inside a header or a payload
  InvalidData,        // the peer sent something malformed
  InvalidInput,       // the caller asked for something impossible
  WriteZero,          // a write accepted no bytes
  ConnectionRefused,  // the peer refused the request
  TimedOut,           // the peer did not answer in time
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  std::string message;
};

template <class T>
class IoResult {
 public:
  // An error until assigned (async machinery needs a default value).
  IoResult() : state_(std::in_place_index<1>, IoError{IoErrorKind::Os, "no result"}) {}
  IoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

  const IoError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, IoError> state_;
};

// For operations that give nothing but success.
struct Done {};

}  // namespace zorvik
