// tws_gateway_peer: the TWS gateway stand-in as a program, with a moving demo market.
//   tws_gateway_peer [--port N] [--server-version N] [--taken-client-ids ID,ID...]
// Prints "TWS gateway peer listening on 127.0.0.1:<port>" once it accepts connections and runs
// until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
  return r.fields.size() > symbol_index ? r.fields[symbol_index] : std::string("DEMO");
}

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

}  // namespace

int main(int argc, char** argv) {
  TwsGatewayOptions options;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (key == "--server-version") {
      options.server_version = std::stoi(value);
    } else if (key == "--taken-client-ids") {
      std::size_t start = 0;
      while (start < value.size()) {
        auto comma = value.find(',', start);
        options.taken_client_ids.insert(std::stoi(value.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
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
    mid += (static_cast<int>(rng() % 3) - 1) * 0.01;
    for (const auto& sub : gateway.active_subscriptions()) {
      if (sub.message_id == request::kReqMktDepth) {
        const int row = static_cast<int>(rng() % 10);
        const int side = static_cast<int>(rng() % 2);
        const double price = side == 1 ? mid - 0.01 * (row + 1) : mid + 0.01 * (row + 1);
        gateway.send(sub, reply::depth_l2_row(row, kExchanges[rng() % 8], 1, side, price_text(price),
                                              std::to_string(100 * (1 + rng() % 20))));
      } else if (sub.message_id == request::kReqTickByTick && tick % 3 == 0) {
        const double size = 100.0 * (1 + rng() % 5);
        const double price = mid + (static_cast<int>(rng() % 3) - 1) * 0.01;
        volume += size / 100;
        vwap_total += price * size;
        vwap_volume += size;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        gateway.send(sub, reply::trade(now, price_text(price), fmt::format("{}", size), kExchanges[rng() % 8]));
      } else if (sub.message_id == request::kReqMktData && tick % 10 == 0) {
        gateway.send(sub, reply::tick_size(8, fmt::format("{}", volume)));
        if (vwap_volume > 0)
          gateway.send(sub, reply::tick_string(48, fmt::format("{:.2f};100;0;{};{:.4f};false", mid, volume * 100,
                                                              vwap_total / vwap_volume)));
      }
    }
  }
  return 0;
}
