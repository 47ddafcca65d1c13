#pragma once
// An operation's value, or an error with a readable message.
#include <string>
#include <utility>
#include <variant>

namespace ladderline::tws {

struct Error {
  std::string message;
};

template <class T>
class Result {
 public:
  // Coroutine plumbing needs a default; it reads as a failure.
  Result() : v_(std::in_place_index<1>, Error{"no result"}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ladderline::tws
