/*
 * Feeds arbitrary bytes to the envelope decoder and aborts when a refused decode gives an empty
 * error text.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "l2_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = ladderline::l2_types::L2Envelope::decode(std::span<const std::uint8_t>(data, size));
  // A refusal always says why.
  if (!result.ok() && result.error().empty()) std::abort();
  return 0;
}
