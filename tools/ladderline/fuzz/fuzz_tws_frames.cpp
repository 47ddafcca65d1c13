// A byte stream from the gateway, split anyhow: framing, then every frame as the handshake reply
// and as a message after it, for any server version the client accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "tws/messages.hpp"
#include "tws/wire.hpp"

namespace tws = ladderline::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int server_version =
      tws::min_server_version + data[0] % (tws::max_client_version - tws::min_server_version + 1);
  const std::size_t chunk = 1 + data[1] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  tws::FrameDecoder frames;
  std::string body;
  while (!rest.empty()) {
    const auto piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    frames.feed(piece);
    for (;;) {
      const auto status = frames.next(body);
      if (status == tws::FrameDecoder::Status::TooLarge) return 0;
      if (status == tws::FrameDecoder::Status::NeedMore) break;
      if (body.size() > tws::max_frame_size) std::abort();
      (void)tws::decode_handshake_reply(body);
      const auto message = tws::decode_incoming(server_version, body);
      // A refusal always says why.
      if (const auto* error = std::get_if<tws::DecodeError>(&message); error && error->text.empty()) std::abort();
    }
  }
  return 0;
}
