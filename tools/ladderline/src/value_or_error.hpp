#pragma once
// An operation's value, or an error with a readable message. Each layer has its own error
// record E and says, by a `readable(const E&)` beside it, what error() gives its callers: the
// record itself, or only its text.
#include <optional>
#include <utility>
#include <variant>

namespace ladderline {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Coroutine and future plumbing needs a default; it reads as a failure.
  Result() : data_(std::in_place_index<1>, E{"no result"}) {}
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  decltype(auto) error() const { return readable(std::get<1>(data_)); }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  decltype(auto) error() const { return readable(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace ladderline
