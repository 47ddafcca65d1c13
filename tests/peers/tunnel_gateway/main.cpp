// tunnel_gateway_peer: the tunnel gateway as a program, for end-to-end runs of the brokerage path.
//   tunnel_gateway_peer --cert CHAIN.pem --key KEY.pem [--api-key KEY] [--ibkr HOST:PORT]
//                       [--service NAME=HOST:PORT]... [--bundle-first-bytes] [--url-file FILE]
// Without --api-key every key passes. Prints "tunnel_url=<url>" once listening; SIGUSR1 drops
// every QUIC connection; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "tunnel_gateway.hpp"

namespace {

// Parses the command line into gateway options, builds the gateway, announces its URL on stdout
// and optionally in a file, then polls two signal flags every 50 ms. The signal handlers only set
// these flags and the main loop does the work, so dropping connections runs on the main thread and
// never inside a handler. Options are read left to right, and any bad or incomplete option ends
// the program through usage with status 2.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t drop_requested = 0;
void on_stop(int) { stop_requested = 1; }
void on_drop(int) { drop_requested = 1; }

[[noreturn]] void usage(int status) {
  std::cout << "usage: tunnel_gateway_peer --cert CHAIN.pem --key KEY.pem [--api-key KEY] [--ibkr HOST:PORT]\n"
               "                           [--service NAME=HOST:PORT]... [--bundle-first-bytes] [--url-file FILE]\n";
  std::exit(status);
}

// Splits at the last colon so an IPv6 host keeps its own colons: "[::1]:4001" gives host "::1" and
// port "4001". Without a colon it exits through usage; a failed or empty lookup exits with status
// 1, and only the first result is kept.
boost::asio::ip::tcp::endpoint resolve(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) usage(2);
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, host_port.substr(colon + 1), ec);
  if (ec || results.empty()) {
    std::cerr << "tunnel_gateway_peer: cannot resolve " << host_port << "\n";
    std::exit(1);
  }
  return results.begin()->endpoint();
}

}  // namespace

int main(int argc, char** argv) {
  ladderline::peers::TunnelGatewayOptions options;
  // Clears the default key, so every key passes unless --api-key is given.
  options.api_key.reset();
  std::string url_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument as this option's value, or exits with usage when the option is
    // the last argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "--cert") options.certificate.cert_file = value();
    else if (a == "--key") options.certificate.key_file = value();
    else if (a == "--api-key") options.api_key = value();
    else if (a == "--ibkr") options.services["ibkr"] = resolve(value());
    else if (a == "--service") {
      const std::string v = value();
      const auto eq = v.find('=');
      // No '=' or an empty name such as "=host:1" is rejected; a repeated name overwrites the
      // earlier address, and --ibkr is the same as a service named ibkr.
      if (eq == std::string::npos || eq == 0) usage(2);
      options.services[v.substr(0, eq)] = resolve(v.substr(eq + 1));
    } else if (a == "--bundle-first-bytes") options.bundle_first_service_bytes = true;
    else if (a == "--url-file") url_file = value();
    else if (a == "--help" || a == "-h") usage(0);
    else usage(2);
  }
  if (options.certificate.cert_file.empty() || options.certificate.key_file.empty()) usage(2);

  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGUSR1, on_drop);

  try {
    ladderline::peers::TunnelGateway gateway(options);
    const std::string line = fmt::format("tunnel_url={}\n", gateway.url());
    std::cout << line << std::flush;
    if (!url_file.empty()) {
      // Writes under a temporary name and renames it into place, so a reader polling for the file
      // sees either no file or the whole line.
      const std::string tmp = url_file + ".tmp";
      std::ofstream(tmp) << line;
      std::rename(tmp.c_str(), url_file.c_str());
    }
    while (!stop_requested) {
      // Cleared before dropping, so a SIGUSR1 that arrives during the drop causes another drop on
      // the next pass.
      if (drop_requested) {
        drop_requested = 0;
        gateway.drop_connections();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& e) {
    std::cerr << "tunnel_gateway_peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
