#pragma once
// The framing of relay envelopes on QUIC uni streams: a 4-byte big-endian length, then the body.
#include <array>
#include <cstdint>

namespace ladderline::stream_frame {

inline std::uint32_t payload_length(const std::array<std::uint8_t, 4>& prefix) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
         std::uint32_t{prefix[3]};
}

}  // namespace ladderline::stream_frame
