// What a snapshot's claimed row count may make the decoder reserve. This program replaces the
// global allocation functions to see the largest single request made while decoding.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "l2_types.hpp"

namespace {

thread_local bool watching = false;
thread_local std::size_t largest = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (watching && n > largest) largest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ladderline::l2_types::L2Envelope;
using ladderline::l2_types::L2Message;
using ladderline::l2_types::SnapshotEntry;

// The smallest row that decodes: [position 0, side "", price 0, size 1].
const std::string smallest_row("\x94\x00\xa0\x00\x01", 5);

// A snapshot whose bid list claims `count` rows and holds `rows` of the smallest kind; the ask
// list follows only when every claimed row is there.
std::string snapshot(std::uint32_t count, std::size_t rows) {
  std::string out = "\x85\xa3seq\x01\xa4type\xa8snapshot\xa6symbol\xa1X\xa4" "bids\xdd";
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((count >> shift) & 0xff));
  for (std::size_t i = 0; i < rows; ++i) out += smallest_row;
  if (rows == count) out += "\xa4" "asks\x90";
  return out;
}

TEST(DecodeReserve, AClaimedRowCountReservesNoMoreRowsThanTheInputCanHold) {
  constexpr std::size_t rows = 200'000;  // a 1 MB payload
  struct Case {
    std::string name;
    std::uint32_t count;
    bool decodes;
  };
  const Case cases[] = {
      {"forged count", 0xffffffffu, false},
      {"true count", static_cast<std::uint32_t>(rows), true},
  };
  for (const auto& c : cases) {
    const std::string payload = snapshot(c.count, rows);
    largest = 0;
    watching = true;
    auto decoded = L2Envelope::decode(payload);
    watching = false;
    ASSERT_EQ(static_cast<bool>(decoded), c.decodes) << c.name << ": " << (decoded ? "" : decoded.error());
    if (c.decodes) {
      const auto& snap = std::get<L2Message::Snapshot>(decoded.value().body.value);
      EXPECT_EQ(snap.bids.size(), rows) << c.name;
      EXPECT_EQ(snap.bids.back(), (SnapshotEntry{0, "", 0.0, 1, ""})) << c.name;
    }
    EXPECT_LE(largest, payload.size() / smallest_row.size() * sizeof(SnapshotEntry)) << c.name;
  }
}

}  // namespace
