/*
 * Runs a loopback TCP listener on a private io_context thread; each accepted socket gets a serve
 * coroutine that writes the optional greeting, reads until the client's end of stream and then
 * writes the optional trailer. The shared State holds the options, the io objects and the records
 * that the test thread reads under the mutex, and its condition variable wakes wait_for_finished.
 * The destructor posts the closing of the acceptor and every open socket onto the io thread and
 * then joins it.
 */
#include "tcp_service.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ladderline::peers {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Kept alive by every pending handler and coroutine as well as by the owner.
struct TcpService::State : std::enable_shared_from_this<TcpService::State> {
  explicit State(TcpServiceOptions o) : options(std::move(o)), acceptor(io) {}

  TcpServiceOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t connections = 0;
  std::vector<std::string> finished;
  // Weak, so each serve coroutine alone owns its socket; entries of ended connections are never
  // removed, they simply fail to lock.
  std::vector<std::weak_ptr<tcp::socket>> open;  // io thread only
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TcpService::State> st, std::shared_ptr<tcp::socket> socket) {
  const auto& o = st->options;
  bool sending = true;
  if (!o.greeting.empty()) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(o.greeting), use_tuple);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  // Once the sending direction is shut, neither echo nor trailer is written on this connection.
  if (o.close_send_after_greeting) {
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    sending = false;
  }
  std::string received;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
    // A read error other than end of stream drops the connection without recording its input, so
    // finished holds only inputs that ended with end of stream.
    if (ec == asio::error::eof) break;
    if (ec) co_return;
    received.append(buf.data(), n);
    // Each chunk is echoed before the next read, so a client that stops reading its echo in time
    // also stalls this connection's reading.
    if (o.echo && sending) {
      auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
  }
  {
    std::lock_guard lock(st->mutex);
    st->finished.push_back(received);
  }
  st->changed.notify_all();
  if (sending) {
    if (!o.trailer.empty()) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(o.trailer), use_tuple);
      if (ec) co_return;
    }
    socket->shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void accept(std::shared_ptr<TcpService::State> st) {
  st->acceptor.async_accept([st](boost::system::error_code ec, tcp::socket s) {
    // An error, such as the destructor closing the acceptor, ends the accept chain because no new
    // accept is started.
    if (ec) return;
    {
      std::lock_guard lock(st->mutex);
      ++st->connections;
    }
    st->changed.notify_all();
    auto socket = std::make_shared<tcp::socket>(std::move(s));
    st->open.push_back(socket);
    asio::co_spawn(st->io, serve(st, socket), asio::detached);
    accept(st);
  });
}

}  // namespace

TcpService::TcpService(TcpServiceOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Port 0 lets the system pick a free port; the chosen endpoint is cached in local for
  // endpoint().
  const tcp::endpoint bind_to(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(bind_to.protocol());
  state_->acceptor.bind(bind_to);
  state_->acceptor.listen();
  state_->local = state_->acceptor.local_endpoint();
  // The first accept is queued before the thread starts, so io.run() has work and does not return
  // at once.
  accept(state_);
  state_->thread = std::thread([st = state_] { st->io.run(); });
}

TcpService::~TcpService() {
  // Posted because the acceptor and the open list are touched only on the io thread.
  asio::post(state_->io, [st = state_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    for (auto& weak : st->open) {
      if (auto s = weak.lock()) s->close(ignored);
    }
  });
  // Every operation now ends with an error, so the loop runs out of work and returns.
  state_->thread.join();
}

tcp::endpoint TcpService::endpoint() const { return state_->local; }

std::size_t TcpService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::string> TcpService::finished_inputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TcpService::wait_for_finished(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->finished.size() >= count; });
}

}  // namespace ladderline::peers
