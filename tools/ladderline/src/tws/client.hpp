#pragma once
// Our own client of the TWS / IB Gateway socket API: one connection per Client, shared by
// reference counting (the connection closes with the last reference); each request gets its own
// id and its own stream, and releasing a stream cancels its subscription at the gateway.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "tws/messages.hpp"
#include "tws/result.hpp"

namespace ladderline::tws {

using runtime::Awaitable;

// An informational gateway message about a request (codes 2100 to 2199).
struct Notice {
  std::int32_t code = 0;
  std::string message;
};
// Any other gateway error about a request, or a message for it that could not be decoded
// (code 0).
struct StreamError {
  std::int32_t code = 0;
  std::string message;
  std::string text() const;
};

using DepthItem = std::variant<DepthRow, Notice, StreamError>;
using TickByTickItem = std::variant<TickByTick, Notice, StreamError>;
using MarketDataItem = std::variant<TickPrice, TickSize, TickString, TickOther, Notice, StreamError>;

// A stock lookup answers with one entry per listing, a handful at most; a gateway that sends
// entries without ever ending the list must not grow memory without limit.
inline constexpr std::size_t max_contract_details = 1000;

struct ConnectOptions {
  // Bounds the TCP connect, the version exchange and the wait for the API to become ready: a
  // gateway that holds a stale session can leave a new connection unanswered.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

namespace detail {

struct Connection;

class Route {
 public:
  virtual ~Route() = default;
  // Called on the connection's reader only.
  virtual void deliver(Incoming&& message) = 0;
  // The connection is gone: no more items.
  virtual void finish() = 0;
};

// Turns what the gateway sent for a request into the stream's item, or drops it.
template <class Item>
std::optional<Item> to_item(Incoming&& m);
template <>
std::optional<DepthItem> to_item<DepthItem>(Incoming&& m);
template <>
std::optional<TickByTickItem> to_item<TickByTickItem>(Incoming&& m);
template <>
std::optional<MarketDataItem> to_item<MarketDataItem>(Incoming&& m);

// Unbounded: the reader never waits for a slow consumer, so one stream cannot stall the others.
template <class Item>
class StreamQueue final : public Route {
 public:
  void deliver(Incoming&& message) override {
    auto item = to_item<Item>(std::move(message));
    if (!item) return;
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      items_.push_back(std::move(*item));
      wake.swap(waiters_);
    }
    runtime::notify_all(std::move(wake));
  }
  void finish() override {
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      wake.swap(waiters_);
    }
    runtime::notify_all(std::move(wake));
  }
  struct Popped {
    std::optional<Item> item;
    bool ended = false;
  };
  Popped try_pop() {
    std::lock_guard lock(mutex_);
    Popped p;
    if (!items_.empty()) {
      p.item.emplace(std::move(items_.front()));
      items_.pop_front();
    } else {
      p.ended = ended_;
    }
    return p;
  }
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) {
    std::lock_guard lock(mutex_);
    runtime::add_waiter(waiters_, w);
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
  bool ended_ = false;
  runtime::WaiterList waiters_;
};

// Unregisters the request and, while the connection is open, sends its cancellation.
void release_request(const std::shared_ptr<Connection>& conn, std::int32_t req_id,
                     const std::optional<Outgoing>& cancel);

}  // namespace detail

template <class Item>
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::StreamQueue<Item>> queue,
               std::int32_t req_id, Outgoing cancel)
      : conn_(std::move(conn)), queue_(std::move(queue)), req_id_(req_id), cancel_(std::move(cancel)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& o) noexcept
      : conn_(std::move(o.conn_)), queue_(std::move(o.queue_)), req_id_(o.req_id_), cancel_(std::move(o.cancel_)) {
    o.cancel_.reset();
  }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      release();
      conn_ = std::move(o.conn_);
      queue_ = std::move(o.queue_);
      req_id_ = o.req_id_;
      cancel_ = std::move(o.cancel_);
      o.cancel_.reset();
    }
    return *this;
  }
  ~Subscription() { release(); }

  // The next item, or nullopt once the stream has ended (the connection is gone).
  Awaitable<std::optional<Item>> next() {
    std::shared_ptr<runtime::Waiter> waiter;
    for (;;) {
      if (waiter) queue_->subscribe(waiter);
      auto p = queue_->try_pop();
      if (p.item) co_return std::move(p.item);
      if (p.ended) co_return std::nullopt;
      if (!waiter) {
        waiter = std::make_shared<runtime::Waiter>();
        continue;
      }
      co_await waiter->wait();
    }
  }

  std::int32_t request_id() const { return req_id_; }
  bool valid() const { return queue_ != nullptr; }

 private:
  void release() {
    if (!conn_) return;
    detail::release_request(conn_, req_id_, cancel_);
    conn_.reset();
    queue_.reset();
    cancel_.reset();
  }

  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::StreamQueue<Item>> queue_;
  std::int32_t req_id_ = 0;
  std::optional<Outgoing> cancel_;
};

using DepthSubscription = Subscription<DepthItem>;
using TickByTickSubscription = Subscription<TickByTickItem>;
using MarketDataSubscription = Subscription<MarketDataItem>;

class Client {
 public:
  // Connects to "host:port", exchanges versions (advertising v100..200), starts the API for the
  // client id and waits until the gateway reports it ready. A refused client id fails with the
  // gateway's error text ("TWS error 326: ... already in use ..."); a close by the far end before
  // the API is ready fails with a text containing "early eof".
  static Awaitable<Result<std::shared_ptr<Client>>> connect(std::string address, std::int32_t client_id,
                                                            ConnectOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::int32_t client_id() const;
  std::vector<std::string> accounts() const;
  bool connected() const;

  // Each fails at once only when the request cannot be made (connection gone, or the server
  // version lacks the feature); the gateway's refusals arrive on the stream.
  // Smart: the book over every exchange the gateway routes to; Exchange: the contract's own.
  enum class DepthRouting { Exchange, Smart };
  Result<DepthSubscription> market_depth(const Contract& contract, std::int32_t rows, DepthRouting routing);
  Result<TickByTickSubscription> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                              std::int32_t number_of_ticks, bool ignore_size);
  Result<MarketDataSubscription> market_data(const Contract& contract, std::string_view generic_ticks, bool snapshot,
                                             bool regulatory_snapshot);
  // The complete list of matching contracts, or the gateway's error for the request.
  Awaitable<Result<std::vector<ContractDetails>>> contract_details(Contract contract);

  explicit Client(std::shared_ptr<detail::Connection> conn);

 private:
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace ladderline::tws
