#pragma once
// The limit-up/limit-down price band of the watched symbol.

namespace ladderline::luld {

// Dollars. The relay's LULD indicator is not carried.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
  bool operator==(const LuldUpdate&) const = default;
};

}  // namespace ladderline::luld
