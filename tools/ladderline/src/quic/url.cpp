#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quic/quic.hpp"

namespace ladderline::quic {

namespace {

constexpr std::string_view scheme = "quic://";

// The descriptions of a strict decimal u16 parser.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return Error{"cannot parse integer from empty string"};
  std::uint32_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Error{"invalid digit found in string"};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      overflow = true;
      // Clamping keeps value * 10 within 32 bits however many digits follow. For example, "70000"
      // trips this at its fifth digit. The loop still checks every later character, so "70000x"
      // reports an invalid digit rather than an overflow.
      value = 65536;
    }
  }
  if (overflow) return Error{"number too large to fit in target type"};
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon splits host from port, so the colons inside an IPv6 host stay in the host:
  // "[::1]:443" gives host "[::1]" and port "443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(v6, port.value());
  }
  // An unbracketed host with a colon, such as "::1:443", is rejected here, so a bare IPv6 address
  // is never taken as host and port.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, port.value());
}

}  // namespace

Result<std::variant<Target, HostPort>> parse_url(std::string_view url) {
  if (!url.starts_with(scheme)) return Error{"QUIC URL must start with quic://"};
  const auto rest = url.substr(scheme.size());
  // A literal address needs no lookup; its own text serves as the target's name.
  if (auto address = parse_socket_address(rest)) {
    return std::variant<Target, HostPort>{Target{*address, address->address().to_string()}};
  }
  // What is not a literal address is split at the last colon into a host name and a port, for
  // example "relay.local:4433". A missing or bad port is reported with the text that was given.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Error{fmt::format("QUIC URL must include port: {}", rest)};
  const auto port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return Error{fmt::format("Invalid port '{}': {}", port_text, port.error())};
  return std::variant<Target, HostPort>{HostPort{std::string(rest.substr(0, colon)), port.value()}};
}

runtime::Awaitable<Result<Target>> resolve_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) co_return Error{parsed.error()};
  // A literal address returns here without using the blocking pool.
  if (auto* target = std::get_if<Target>(&parsed.value())) co_return std::move(*target);
  auto hp = std::get<HostPort>(std::move(parsed).value());

  // The blocking pool needs a default-constructible result. The closure only points at `hp`, so
  // it stays sound wherever it is made (runtime.hpp, rule 1).
  using LookUp = std::variant<Target, Error>;
  auto look_up = [&hp]() -> LookUp {
    const std::string& host = hp.host;
    const auto port = hp.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      // With EAI_SYSTEM the reason is in errno; otherwise gai_strerror describes the return code.
      const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      return Error{fmt::format("DNS resolution failed for '{}': failed to lookup address information: {}", host, why)};
    }
    std::optional<asio::ip::udp::endpoint> first;
    // Entries of other families are skipped, and the loop stops at the first IPv4 or IPv6 entry in
    // the order getaddrinfo returned them.
    for (auto* ai = found; ai && !first; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      asio::ip::udp::endpoint e;
      // The raw sockaddr is copied into the endpoint's storage, and resize records its length as
      // IPv4 or IPv6.
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      first = e;
    }
    // The list is freed before either return below, so neither the error path nor the success path
    // keeps it.
    freeaddrinfo(found);
    if (!first) return Error{fmt::format("No addresses found for '{}'", host)};
    return Target{*first, host};
  };
  auto resolving = runtime::spawn_blocking(std::move(look_up));
  auto looked_up = co_await std::move(resolving);
  if (auto* error = std::get_if<Error>(&looked_up)) co_return std::move(*error);
  co_return std::get<Target>(std::move(looked_up));
}

std::string format_address(const asio::ip::udp::endpoint& address) {
  // IPv6 addresses are bracketed, as in "[::1]:443", so the port's colon stays distinct from the
  // address's.
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace ladderline::quic
