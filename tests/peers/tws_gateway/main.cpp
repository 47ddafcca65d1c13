// tws_gateway_peer: the TWS gateway stand-in as a program, with a moving demo market.
//   tws_gateway_peer [--port N] [--server-version N] [--taken-client-ids ID,ID...]
//                    [--flood-trades N] [--flood-rate N] [--help]
// Prints "TWS gateway peer listening on 127.0.0.1:<port>" once it accepts connections and runs
// until SIGINT or SIGTERM.
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tws_gateway.hpp"

using namespace ladderline::peers;

namespace {

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

const char* const kExchanges[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX"};

std::string price_text(double p) { return fmt::format("{:.2f}", p); }

std::string request_symbol(const RecordedRequest& r) {
  // Contract fields follow the request id (and, for tick-by-tick, come right after it).
  const std::size_t symbol_index = r.message_id == request::kReqTickByTick ? 2 : 3;
  // Falls back to "DEMO" when the request has too few fields.
  return r.fields.size() > symbol_index ? r.fields[symbol_index] : std::string("DEMO");
}

// Depth gets ten rows per side: row i has a side 1 entry at 99.99 - 0.01·i and a side 0 entry at
// 100.01 + 0.01·i, with exchanges offset by three, so row 0 is ARCA 99.99 x 100 and EDGX 100.01 x
// 200, and row 9 is NSDQ 99.90 x 1000 and IEX 100.10 x 1100. Contract details get two entries for
// the requested symbol and then an end marker; other requests get nothing.
std::vector<GatewayFrame> initial_answers(const RecordedRequest& r) {
  std::vector<GatewayFrame> out;
  switch (r.message_id) {
    case request::kReqMktDepth:
      for (int i = 0; i < 10; ++i) {
        out.push_back(reply::depth_l2_row(i, kExchanges[i % 8], 0, 1, price_text(99.99 - 0.01 * i),
                                          std::to_string(100 * (i + 1))));
        out.push_back(reply::depth_l2_row(i, kExchanges[(i + 3) % 8], 0, 0, price_text(100.01 + 0.01 * i),
                                          std::to_string(100 * (i + 2))));
      }
      break;
    case request::kReqMktData:
      out.push_back(reply::tick_req_params());
      out.push_back(reply::tick_size(8, "12345"));
      out.push_back(reply::tick_string(48, "100.00;100;1772461800000;1234500;99.98;false"));
      break;
    case request::kReqContractData: {
      const std::string sym = request_symbol(r);
      out.push_back(reply::contract_data({sym, sym + " DEMO HOLDINGS INC", "Technology", "Computers", "Computers", 1001}));
      out.push_back(reply::contract_data({sym, sym + " DEMO HOLDINGS INC (OLD)", "Other", "Other", "Other", 1002}));
      out.push_back(reply::contract_data_end());
      break;
    }
    default: break;
  }
  return out;
}

constexpr const char* kUsage =
    "Usage: tws_gateway_peer [--port N] [--server-version N] [--taken-client-ids ID,ID...]\n"
    "                        [--flood-trades N] [--flood-rate N]\n"
    "\n"
    "A TWS gateway stand-in on 127.0.0.1 with a moving demo market.\n"
    "  --port N                 listen on port N (default 0: a free port)\n"
    "  --server-version N       the highest server version it speaks (default 200)\n"
    "  --taken-client-ids LIST  client ids refused as already in use\n"
    "  --flood-trades N         answer each tick-by-tick request with N trades as fast as the\n"
    "                           connection takes them (0: until cancelled)\n"
    "  --flood-rate N           pace the flood at N trades a second (default 0: no pacing)\n"
    "  --help                   show this text\n";

// Accepts only a complete decimal integer in int64 range: "12x", "", "+5" and overflowing text
// give nullopt, while "-5" parses and is left to the caller to range-check.
std::optional<std::int64_t> whole_number(const std::string& text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Parsed {
  TwsGatewayOptions options;
  std::uint16_t port = 0;
  bool help = false;
  std::string error;  // empty when the command line is good
};

Parsed parse(int argc, char** argv) {
  Parsed out;
  auto fail = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    // Help wins as soon as it is reached, but an error in an earlier option has already returned.
    if (key == "--help" || key == "-h") {
      out.help = true;
      return out;
    }
    // Unknown options are rejected before a value is looked for, so each known option consumes
    // exactly the next argument.
    if (key != "--port" && key != "--server-version" && key != "--taken-client-ids" && key != "--flood-trades" &&
        key != "--flood-rate")
      return fail(fmt::format("unknown option '{}'", key));
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", key));
    const std::string value = argv[++i];
    if (key == "--port") {
      auto n = whole_number(value);
      if (!n || *n < 0 || *n > 65535) return fail(fmt::format("invalid port '{}' (0 to 65535)", value));
      out.port = static_cast<std::uint16_t>(*n);
    } else if (key == "--server-version") {
      auto n = whole_number(value);
      if (!n || *n < 1 || *n > 100000) return fail(fmt::format("invalid server version '{}'", value));
      out.options.server_version = static_cast<int>(*n);
    } else if (key == "--flood-trades" || key == "--flood-rate") {
      auto n = whole_number(value);
      if (!n || *n < 0) return fail(fmt::format("invalid count '{}' for {}", value, key));
      if (key == "--flood-trades") out.options.flood_trades = static_cast<std::uint64_t>(*n);
      else out.options.flood_rate = static_cast<std::uint64_t>(*n);
    } else {
      // Splits on commas: "3,4" inserts both ids, while an empty item, as in "3,,4" or a trailing
      // comma, fails the whole parse.
      std::size_t start = 0;
      for (;;) {
        const auto comma = value.find(',', start);
        const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto n = whole_number(item);
        if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
          return fail(fmt::format("invalid client id '{}' in --taken-client-ids", item));
        out.options.taken_client_ids.insert(static_cast<std::int32_t>(*n));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Parsed parsed = parse(argc, argv);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tws_gateway_peer: %s\n\n%s", parsed.error.c_str(), kUsage);
    return 2;
  }
  TwsGatewayOptions options = std::move(parsed.options);
  const std::uint16_t port = parsed.port;
  // Installed after parsing, so every run answers requests the same way whatever the options.
  options.on_request = initial_answers;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  TwsGateway gateway(options, port);
  std::printf("TWS gateway peer listening on %s\n", gateway.address().c_str());
  std::fflush(stdout);

  std::mt19937 rng(7);
  double mid = 100.0;
  double volume = 12345;
  double vwap_total = 0, vwap_volume = 0;
  for (int tick = 0; !stop; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A random walk: each tick moves mid by -0.01, 0 or +0.01, with no bound.
    mid += (static_cast<int>(rng() % 3) - 1) * 0.01;
    for (const auto& sub : gateway.active_subscriptions()) {
      if (sub.message_id == request::kReqMktDepth) {
        const int row = static_cast<int>(rng() % 10);
        const int side = static_cast<int>(rng() % 2);
        // Side 1 is placed below mid and side 0 above: with mid 100.00, row 2 is 99.97 on side 1
        // and 100.03 on side 0; sizes run from 100 to 2000 in hundreds.
        const double price = side == 1 ? mid - 0.01 * (row + 1) : mid + 0.01 * (row + 1);
        gateway.send(sub, reply::depth_l2_row(row, kExchanges[rng() % 8], 1, side, price_text(price),
                                              std::to_string(100 * (1 + rng() % 20))));
      } else if (sub.message_id == request::kReqTickByTick && tick % 3 == 0) {
        const double size = 100.0 * (1 + rng() % 5);
        const double price = mid + (static_cast<int>(rng() % 3) - 1) * 0.01;
        volume += size / 100;
        vwap_total += price * size;
        vwap_volume += size;
        // The trade time is whole seconds since the epoch.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        gateway.send(sub, reply::trade(now, price_text(price), fmt::format("{}", size), kExchanges[rng() % 8]));
      } else if (sub.message_id == request::kReqMktData && tick % 10 == 0) {
        // Every tenth tick the shared volume goes out, and the string tick follows only once a
        // trade has made vwap_volume positive, so the division never sees zero.
        gateway.send(sub, reply::tick_size(8, fmt::format("{}", volume)));
        if (vwap_volume > 0)
          gateway.send(sub, reply::tick_string(48, fmt::format("{:.2f};100;0;{};{:.4f};false", mid, volume * 100,
                                                              vwap_total / vwap_volume)));
      }
    }
  }
  return 0;
}
