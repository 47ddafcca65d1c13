/*
 * Shared helpers for the WebSocket client tests, used by a test relay and a feed task. Payload
 * builders pack the msgpack envelopes a relay sends. Feed starts a subscription and exposes the
 * receivers that recv_for and closed_within read. needle, count_logged and wait_logged match the
 * client's log lines exactly. TestCa runs a shell script to make the certificate files for TLS
 * relay cases.
 */
#pragma once
// Shared pieces of the WebSocket client tests: relay payloads, bounded channel reads, a running
// feed that always stops its task, and exact log-line checks.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "feed.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "ws_client.hpp"
#include "ws_relay.hpp"

namespace ws_test {

using namespace std::chrono_literals;
using ladderline::runtime::Awaitable;
using ladderline::runtime::Clock;
using ladderline::runtime::Receiver;
namespace runtime = ladderline::runtime;
namespace feed = ladderline::feed;
namespace ws_client = ladderline::ws_client;
namespace log = ladderline::log;
namespace peers = ladderline::peers;

// Default bound for recv_for, closed_within and wait_logged.
inline constexpr auto prompt = 5000ms;  // for what must happen at once
// ---------------------------------------------------------------------------------------------
// Relay payloads.

struct Row {
  // envelope packs a row as a five-element array in this field order; snapshot's bids and asks are
  // arrays of these.
  std::int32_t position;
  std::string side;
  double price;
  std::int64_t size;
  std::string exchange;
};
using Value = std::variant<std::string, std::int64_t, double, std::vector<Row>>;
// One map entry after seq and type; the variant's alternative decides how envelope packs the
// value.
struct Field {
  std::string key;
  Value value;
};

inline std::string envelope(std::uint64_t seq, const std::string& type, const std::vector<Field>& fields) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(&buffer);
  // The map size must equal the entries actually packed, two fixed ones plus the fields. For
  // example, depth's seven fields give a nine-entry map.
  pk.pack_map(static_cast<std::uint32_t>(fields.size() + 2));
  pk.pack(std::string("seq"));
  pk.pack(seq);
  pk.pack(std::string("type"));
  pk.pack(type);
  for (const auto& f : fields) {
    pk.pack(f.key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // A row list is packed as an array of row arrays, while a string, int64 or double goes
          // straight to msgpack's own pack overload.
          if constexpr (std::is_same_v<V, std::vector<Row>>) {
            pk.pack_array(static_cast<std::uint32_t>(v.size()));
            for (const auto& r : v) {
              pk.pack_array(5);
              pk.pack(r.position);
              pk.pack(r.side);
              pk.pack(r.price);
              pk.pack(r.size);
              pk.pack(r.exchange);
            }
          } else {
            pk.pack(v);
          }
        },
        f.value);
  }
  // Returns the packed bytes as a string, ready to go out as a binary frame.
  return std::string(buffer.data(), buffer.size());
}

// Every builder sets symbol to "X". Here position and operation are packed as 64-bit integers, and
// exchange defaults to "NSDQ".
inline std::string depth(std::uint64_t seq, std::int64_t position, std::int64_t operation, std::string side,
                         double price, std::int64_t size, std::string exchange = "NSDQ") {
  return envelope(seq, "depth",
                  {{"symbol", std::string("X")},
                   {"position", position},
                   {"operation", operation},
                   {"side", std::move(side)},
                   {"price", price},
                   {"size", size},
                   {"exchange", std::move(exchange)}});
}
// Time and exchange are fixed, so trades differ only in seq, price and size.
inline std::string trade(std::uint64_t seq, double price, std::int64_t size) {
  return envelope(seq, "trade",
                  {{"symbol", std::string("X")},
                   {"time", std::string("09:30:00.001")},
                   {"price", price},
                   {"size", size},
                   {"exchange", std::string("ARCA")}});
}
inline std::string rt_volume(std::uint64_t seq, double total, double vwap) {
  return envelope(seq, "rt_volume", {{"symbol", std::string("X")}, {"total_volume", total}, {"vwap", vwap}});
}
inline std::string contract_info(std::uint64_t seq) {
  return envelope(seq, "contract_info",
                  {{"symbol", std::string("X")},
                   {"long_name", std::string("Example Corp")},
                   {"industry", std::string("Technology")},
                   {"category", std::string("Software")}});
}
inline std::string depth_status(std::uint64_t seq, std::string message) {
  return envelope(seq, "depth_status", {{"symbol", std::string("X")}, {"message", std::move(message)}});
}
inline std::string luld(std::uint64_t seq, double up, double down) {
  return envelope(seq, "luld", {{"symbol", std::string("X")}, {"limit_up", up}, {"limit_down", down}});
}
inline std::string snapshot(std::uint64_t seq, std::vector<Row> bids, std::vector<Row> asks) {
  return envelope(seq, "snapshot", {{"symbol", std::string("X")}, {"bids", std::move(bids)}, {"asks", std::move(asks)}});
}

// ---------------------------------------------------------------------------------------------
// Bounded reads of a feed channel from the test thread.

template <class T>
Awaitable<std::optional<T>> recv_until(Receiver<T>* rx, Clock::time_point deadline) {
  // Each pass arms the select on the channel and tries one read, then waits until the channel
  // signals or the deadline passes. A value ends it at once, and a closed channel or a passed
  // deadline yields nullopt.
  runtime::Select sel;
  for (;;) {
    sel.arm(*rx);
    auto r = rx->try_recv();
    if (r.value) co_return std::move(r.value);
    if (r.closed || Clock::now() >= deadline) co_return std::nullopt;
    co_await sel.wait_until(deadline);
  }
}

template <class T>
std::optional<T> recv_for(Receiver<T>& rx, std::chrono::milliseconds limit = prompt) {
  // The deadline is fixed once here, so repeated wake-ups inside recv_until never stretch the
  // limit.
  return runtime::block_on(recv_until(&rx, Clock::now() + limit));
}

// Drains the channel; true once it reports closed within the limit.
template <class T>
Awaitable<bool> closed_until(Receiver<T>* rx, Clock::time_point deadline) {
  runtime::Select sel;
  for (;;) {
    sel.arm(*rx);
    auto r = rx->try_recv();
    if (r.closed) co_return true;
    // Values are thrown away and the next read follows at once without waiting, so a backlog of
    // messages does not delay noticing the close.
    if (r.value) continue;
    if (Clock::now() >= deadline) co_return false;
    co_await sel.wait_until(deadline);
  }
}

template <class T>
bool closed_within(Receiver<T>& rx, std::chrono::milliseconds limit = prompt) {
  return runtime::block_on(closed_until(&rx, Clock::now() + limit));
}

// ---------------------------------------------------------------------------------------------
// One feed task for the test's lifetime; the destructor stops it and waits for its end.
struct Feed {
  // Declared before sub because sub's initializer takes shutdown.rx, and members are built in
  // declaration order.
  feed::StopSignal shutdown = feed::shutdown_signal();
  ws_client::Subscription sub;

  Feed(std::string remote, std::optional<std::string> key, std::string symbol, bool luld_enabled = false,
       bool l1_only = false, ws_client::Options options = {})
      : sub(ws_client::subscribe(std::move(remote), std::move(key), std::move(symbol), shutdown.rx,
                                 luld_enabled ? feed::Luld::On : feed::Luld::Off,
                                 l1_only ? feed::Levels::L1Only : feed::Levels::L2, options)) {}
  // Running stop from the destructor ends the task even when an ASSERT leaves the test early.
  ~Feed() { stop(); }

  // The task releases every sender when it ends; watch whichever receiver the test still holds.
  bool ended(std::chrono::milliseconds limit = prompt) {
    // Receivers are tried in the order depth, trade, rt_volume. One the test has taken or emptied
    // is no longer valid and is skipped.
    auto& r = sub.receivers;
    if (r.depth_rx.valid()) return closed_within(r.depth_rx, limit);
    if (r.trade_rx.valid()) return closed_within(r.trade_rx, limit);
    return closed_within(r.rt_volume_rx, limit);
  }
  void stop() {
    // Sets the shutdown signal and drops the control sender, then waits up to 10 s for the task to
    // close its channels.
    if (shutdown.tx.valid()) shutdown.tx.set(true);
    sub.control_tx.reset();
    EXPECT_TRUE(ended(10s)) << "feed task did not end";
  }
  // Reads the shared atomic flag through which the feed task reports its connection state.
  bool connected() const { return sub.feed_connected->load(); }
};

// ---------------------------------------------------------------------------------------------
// Log lines of this client, matched exactly after the target.

inline std::string needle(std::string_view level, std::string_view message) {
  // For example, needle("WARN", "x") gives "WARN ladderline::ws_client: x".
  return std::string(level) + " ladderline::ws_client: " + std::string(message);
}
inline std::size_t count_logged(const log::Capture& cap, std::string_view level, std::string_view message) {
  std::size_t n = 0;
  // matching returns lines that contain the needle, and ends_with keeps only those where the
  // message is the whole tail. So "L2 WS connected" would not count a "L2 WS connected, subscribed
  // to RECA" line.
  for (const auto& line : cap.matching(needle(level, message)))
    if (line.ends_with(needle(level, message))) ++n;
  return n;
}
inline bool wait_logged(const log::Capture& cap, std::string_view level, std::string_view message,
                        std::chrono::milliseconds limit = prompt) {
  // wait_for can succeed on a line that merely contains the needle, so the count check then
  // insists on an exact-tail match.
  return cap.wait_for(needle(level, message), limit) && count_logged(cap, level, message) > 0;
}

// ---------------------------------------------------------------------------------------------
// A throw-away CA with one server certificate, made by the shared test-CA script.
struct TestCa {
  std::filesystem::path dir;
  // The files go in root/server_name. The script is found under LADDERLINE_SOURCE_DIR, or under
  // the current directory when that variable is unset.
  TestCa(const std::filesystem::path& root, const std::string& server_name) : dir(root / server_name) {
    const char* source = std::getenv("LADDERLINE_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/tests/peers/testca/make-test-ca.sh";
    std::string command = "sh '" + script + "' '" + dir.string() + "' '" + server_name + "'";
    // A non-zero exit from the script throws, so a test never runs against missing certificate
    // files.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the test CA");
  }
  std::string ca() const { return (dir / "ca.pem").string(); }
  // Certificate and key paths for a TLS relay, while ca() gives the file a client is told to trust
  // through SSL_CERT_FILE.
  peers::WsRelayOptions server() const { return {(dir / "server.pem").string(), (dir / "server.key").string()}; }
};

}  // namespace ws_test
