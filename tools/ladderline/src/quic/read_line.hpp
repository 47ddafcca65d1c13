#pragma once
// A reply line on a QUIC stream, as the relay and the tunnel gateway send them.
#include <string>

#include "quic/quic.hpp"

namespace ladderline::quic {

// One line, read byte by byte up to a line feed (not kept), so nothing after it is taken from
// the stream; at most 4096 bytes; UTF-8.
runtime::Awaitable<Result<std::string>> read_line(RecvStream& recv);

}  // namespace ladderline::quic
