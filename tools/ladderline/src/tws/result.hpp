#pragma once
// An operation's value, or an error with a readable message.
#include <string>

#include "value_or_error.hpp"

namespace ladderline::tws {

struct Error {
  std::string message;
};
inline const Error& readable(const Error& e) { return e; }

template <class T>
using Result = ladderline::Result<T, Error>;

}  // namespace ladderline::tws
