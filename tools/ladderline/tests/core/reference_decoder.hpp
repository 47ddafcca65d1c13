#pragma once
#include <string_view>

#include "l2_types.hpp"

namespace ladderline::l2_types::reference {

// The relay rules in their plain two-pass form, as a model for the decoder's tests.
DecodeResult decode(std::string_view bytes);

}  // namespace ladderline::l2_types::reference
