// market_sim: serves a moving market on 127.0.0.1 until killed or for --duration seconds.
// Prints "ws_url=<url>" (and "quic_url=<url>") once listening, then one line per subscription.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "simulator.hpp"

namespace {

// Written only by the signal handler and read by the main loop; `sig_atomic_t` is the type a
// handler may write to.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Prints the option summary and exits with `status`: 0 for --help, 2 for any malformed command
// line.
[[noreturn]] void usage(int status) {
  std::cout << "usage: market_sim [--rate STEPS_PER_SECOND] [--steps N] [--rows N] [--seed N] [--extra-trades N] [--lot SHARES]\n"
               "                  [--duration SECONDS] [--api-key KEY] [--url-file FILE]\n"
               "                  [--quic --cert CHAIN.pem --key KEY.pem] [--no-ws]\n";
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  market_sim::SimOptions options;
  double duration = 0;
  std::string url_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the argument after the current flag and advances `i` past it; a flag at the end of
    // argv with no value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    // std::stod, stoull, stoi and stoll throw invalid_argument or out_of_range on text such as
    // "abc", and the catch turns that into usage(2).
    try {
      if (a == "--rate") options.steps_per_second = std::stod(value());
      else if (a == "--steps") options.max_steps = std::stoull(value());
      else if (a == "--rows") options.rows_per_side = std::stoi(value());
      else if (a == "--seed") options.seed = std::stoull(value());
      else if (a == "--extra-trades") options.extra_trades_per_step = std::stoi(value());
      else if (a == "--lot") options.lot = std::stoll(value());
      else if (a == "--duration") duration = std::stod(value());
      else if (a == "--api-key") options.api_key = value();
      else if (a == "--url-file") url_file = value();
      else if (a == "--quic") options.quic = true;
      else if (a == "--cert") options.cert_chain_file = value();
      else if (a == "--key") options.private_key_file = value();
      else if (a == "--no-ws") options.websocket = false;
      else if (a == "--help" || a == "-h") usage(0);
      else usage(2);
    } catch (const std::exception&) {
      usage(2);
    }
  }
  // The row count is checked after all flags are parsed, so 1 to 500 is enforced whatever the flag
  // order.
  if (options.rows_per_side < 1 || options.rows_per_side > 500) usage(2);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // Construction opens the listeners, so the URLs printed below exist only once it returns.
  market_sim::Simulator sim(options);
  std::string lines;
  if (!sim.ws_url().empty()) lines += fmt::format("ws_url={}\n", sim.ws_url());
  if (!sim.quic_url().empty()) lines += fmt::format("quic_url={}\n", sim.quic_url());
  std::cout << lines << std::flush;
  // Writing FILE.tmp and renaming it over FILE means a reader polling FILE sees either no file or
  // all of the URL lines, never a partial write.
  if (!url_file.empty()) {
    const std::string tmp = url_file + ".tmp";
    std::ofstream(tmp) << lines;
    std::rename(tmp.c_str(), url_file.c_str());
  }

  const auto start = std::chrono::steady_clock::now();
  std::size_t reported = 0;
  // Polls every 100 ms, so a signal ends the loop within one sleep; with the default --duration of
  // 0 only a signal ends it.
  while (!stop_requested) {
    if (duration > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(duration)) break;
    // history() only grows and keeps its order, so `reported` is the index of the first
    // subscription not yet printed, and each one is printed exactly once.
    const auto history = sim.history();
    for (; reported < history.size(); ++reported)
      std::cout << fmt::format("subscribed {} over {}{}\n", history[reported].symbol, history[reported].transport,
                               history[reported].luld ? " (with LULD)" : "")
                << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Returning destroys `sim`, whose destructor stops and joins the player threads before the
  // program exits.
  return 0;
}
