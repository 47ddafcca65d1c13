/*
 * Reads one reply line from a QUIC receive stream a byte at a time, feeding each byte to a
 * ReplyLineReader until it reports the line done or failed.
 */
#include "quic/read_line.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "reply_line.hpp"

namespace ladderline::quic {

runtime::Awaitable<Result<std::string>> read_line(RecvStream& recv) {
  reply_line::ReplyLineReader line;
  for (;;) {
    std::uint8_t byte = 0;
    auto n = co_await recv.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return Error{fmt::format("read_line failed: {}", n.error())};
    // A stream that finishes before the reader completes a line is an error.
    if (n.value() == 0) co_return Error{"read_line failed: stream finished early"};
    const auto step = line.push(byte);
    if (step == reply_line::ReplyLineReader::Step::Done) co_return line.take();
    if (step == reply_line::ReplyLineReader::Step::Failed) co_return Error{line.take()};
  }
}

}  // namespace ladderline::quic
