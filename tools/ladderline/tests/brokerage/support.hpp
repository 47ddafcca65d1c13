#pragma once
// Bounded waits for the brokerage tests: every wait ends at a deadline, so a fault shows as a
// failed expectation instead of a hung test.
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"
#include "tws/client.hpp"
#include "tws_gateway.hpp"

namespace brokerage_test {

namespace runtime = ladderline::runtime;
using namespace std::chrono_literals;

template <class T>
struct Received {
  std::optional<T> value;
  bool closed = false;
  bool timed_out = false;
};

// Coroutine bodies are free functions taking parameters: on g++ 12 a capturing coroutine lambda
// dies before its coroutine.
template <class T>
runtime::Awaitable<Received<T>> recv_until(runtime::Receiver<T>* rx, runtime::Clock::time_point deadline) {
  runtime::Select sel;
  for (;;) {
    sel.arm(*rx);
    auto r = rx->try_recv();
    if (r.value) co_return Received<T>{std::move(r.value)};
    if (r.closed) co_return Received<T>{std::nullopt, true};
    if (runtime::Clock::now() >= deadline) co_return Received<T>{std::nullopt, false, true};
    co_await sel.wait_until(deadline);
  }
}

template <class T>
Received<T> recv_within(runtime::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
  return runtime::block_on(recv_until(&rx, runtime::Clock::now() + limit));
}

template <class Item>
runtime::Awaitable<std::variant<std::optional<Item>, std::monostate>> next_or_timeout(
    ladderline::tws::Subscription<Item>* sub, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto next = sub->next();
  auto timeout = runtime::sleep(limit);
  auto first = std::move(next) || std::move(timeout);
  auto winner = co_await std::move(first);
  co_return winner;
}

// The next item of a stream; nullopt on its end, with `timed_out` set when nothing came at all.
template <class Item>
std::optional<Item> next_within(ladderline::tws::Subscription<Item>& sub, bool* timed_out = nullptr,
                                std::chrono::milliseconds limit = 5s) {
  auto r = runtime::block_on(next_or_timeout(&sub, limit));
  if (timed_out) *timed_out = r.index() == 1;
  if (r.index() == 1) return std::nullopt;
  return std::get<0>(std::move(r));
}

inline ladderline::tws::Result<std::shared_ptr<ladderline::tws::Client>> connect_client(
    const std::string& address, std::int32_t client_id,
    ladderline::tws::ConnectOptions options = {}) {
  return runtime::block_on(ladderline::tws::Client::connect(address, client_id, options));
}

// Waits until `done()` holds, looking again every few milliseconds; false at the limit.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace brokerage_test
