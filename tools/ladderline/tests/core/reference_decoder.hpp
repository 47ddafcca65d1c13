#pragma once
#include <string_view>

#include "l2_types.hpp"

namespace ladderline::l2_types::reference {

// The relay rules in a plain two-pass form on msgpack-cxx's object model, written apart from the
// library's decoder, as a model for its tests.
DecodeResult decode(std::string_view bytes);

}  // namespace ladderline::l2_types::reference
