// One uni stream of the QUIC relay: the length prefix, then the envelope it frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "l2_types.hpp"
#include "stream_frame.hpp"

namespace {
// As the client's bound (quic_client.hpp), kept here so that this target needs no transport.
constexpr std::size_t max_stream_payload = 1'000'000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::array<std::uint8_t, 4> prefix{};
  std::memcpy(prefix.data(), data, prefix.size());
  const std::uint32_t length = ladderline::stream_frame::payload_length(prefix);
  if (length > max_stream_payload || length > size - 4) return 0;
  auto result = ladderline::l2_types::L2Envelope::decode(std::span<const std::uint8_t>(data + 4, length));
  if (!result.ok() && result.error().empty()) std::abort();
  return 0;
}
