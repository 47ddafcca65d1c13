#pragma once
// Our own client of the TWS / IB Gateway socket API: one connection per Client, shared by
// reference counting (the connection closes with the last reference); each request gets its own
// id and its own stream, and releasing a stream cancels its subscription at the gateway.
#include <algorithm>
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

// A stock lookup answers with one entry per listing, a handful at most; a gateway that sends more
// must not grow memory without limit: entries past this many are dropped, the list still ends
// with the gateway's end.
inline constexpr std::size_t max_contract_details = 1000;

// How a stream's queue behaves while its consumer is behind. One socket carries every stream of
// the connection, in the gateway's order.
struct StreamBound {
  enum class WhenFull {
    // The connection's reader waits for room: nothing is lost, and every other stream of the
    // connection waits with it while the socket holds the rest.
    HoldReader,
    // The oldest queued item makes room: the reader never waits for this stream, and its
    // consumer gets the latest `capacity` items, in order.
    KeepLatest,
  };
  std::size_t capacity = 1000;
  WhenFull when_full = WhenFull::HoldReader;
};

struct StreamStats {
  std::size_t queued = 0;
  std::size_t high_water = 0;  // the most items ever queued at once
  std::uint64_t dropped = 0;   // oldest items dropped to make room (KeepLatest)
};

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
  // Called on the connection's reader only. False: the route is full and holds the reader; the
  // message is left as it was, and `subscribe_room` wakes the reader when to offer it again.
  virtual bool deliver(Incoming& message) = 0;
  virtual void subscribe_room(const std::shared_ptr<runtime::Waiter>& w) { (void)w; }
  // The connection is gone: no more items.
  virtual void finish() = 0;
  // The consumer is gone: what is queued and whatever still comes is dropped.
  virtual void release() {}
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

template <class Item>
class StreamQueue final : public Route {
 public:
  explicit StreamQueue(StreamBound bound) : bound_(bound) {
    if (bound_.capacity == 0) bound_.capacity = 1;
  }
  bool deliver(Incoming& message) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || released_) return true;
      if (items_.size() >= bound_.capacity && bound_.when_full == StreamBound::WhenFull::HoldReader) return false;
    }
    auto item = to_item<Item>(std::move(message));
    if (!item) return true;
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || released_) return true;
      // Only the reader adds, so a held queue cannot have filled again since the check above.
      if (items_.size() >= bound_.capacity) {
        items_.pop_front();
        ++stats_.dropped;
      }
      items_.push_back(std::move(*item));
      stats_.high_water = std::max(stats_.high_water, items_.size());
      wake.swap(waiters_);
    }
    runtime::notify_all(std::move(wake));
    return true;
  }
  void subscribe_room(const std::shared_ptr<runtime::Waiter>& w) override {
    std::lock_guard lock(mutex_);
    runtime::add_waiter(room_waiters_, w);
  }
  void finish() override { end(false); }
  void release() override { end(true); }
  struct Popped {
    std::optional<Item> item;
    bool ended = false;
  };
  Popped try_pop() {
    Popped p;
    runtime::WaiterList wake;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        p.item.emplace(std::move(items_.front()));
        items_.pop_front();
        // A held reader resumes once half the queue is free, not for every item taken.
        if (items_.size() <= bound_.capacity / 2) wake.swap(room_waiters_);
      } else {
        p.ended = ended_;
      }
    }
    runtime::notify_all(std::move(wake));
    return p;
  }
  void subscribe(const std::shared_ptr<runtime::Waiter>& w) {
    std::lock_guard lock(mutex_);
    runtime::add_waiter(waiters_, w);
  }
  StreamStats stats() const {
    std::lock_guard lock(mutex_);
    StreamStats s = stats_;
    s.queued = items_.size();
    return s;
  }

 private:
  void end(bool released) {
    runtime::WaiterList wake, room;
    std::deque<Item> gone;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (released) {
        released_ = true;
        gone.swap(items_);
      }
      wake.swap(waiters_);
      room.swap(room_waiters_);
    }
    runtime::notify_all(std::move(wake));
    runtime::notify_all(std::move(room));
  }

  mutable std::mutex mutex_;
  StreamBound bound_;
  std::deque<Item> items_;
  bool ended_ = false;
  bool released_ = false;
  StreamStats stats_;
  runtime::WaiterList waiters_;
  runtime::WaiterList room_waiters_;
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
  StreamStats stats() const { return queue_ ? queue_->stats() : StreamStats{}; }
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
  // `bound` says what the stream's queue does while its consumer is behind.
  Result<DepthSubscription> market_depth(const Contract& contract, std::int32_t rows, DepthRouting routing,
                                         StreamBound bound = {});
  Result<TickByTickSubscription> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                              std::int32_t number_of_ticks, bool ignore_size, StreamBound bound = {});
  enum class Snapshot { No, Yes };
  enum class RegulatorySnapshot { No, Yes };
  Result<MarketDataSubscription> market_data(const Contract& contract, std::string_view generic_ticks, Snapshot snapshot,
                                             RegulatorySnapshot regulatory_snapshot, StreamBound bound = {});
  // The matching contracts (the first max_contract_details of them) once the gateway has ended
  // the list, or the gateway's error for the request.
  Awaitable<Result<std::vector<ContractDetails>>> contract_details(Contract contract);

  explicit Client(std::shared_ptr<detail::Connection> conn);

 private:
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace ladderline::tws
