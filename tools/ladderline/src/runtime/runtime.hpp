#pragma once
// The async runtime every task of the system runs on: Asio coroutines on a process-wide
// multi-threaded io_context, plus the primitives the feed, the backend and the tunnel share:
// tasks that can be aborted and awaited, bounded channels, a latest-value watch, an async
// mutex, a grid interval and a biased select that never consumes what it does not serve.
//
// Waking model: a coroutine that has to wait owns a Waiter; every source it waits on keeps a
// weak reference to it and notifies it on change. Sources are probed without side effects, so a
// loop can arm all its sources, probe them in its own fixed order, and sleep only when none is
// ready.
//
// Rules for coroutines, each kept by a reproducer in tests/runtime/coroutine_forms_test.cpp:
// (1) g++ 12.2 destroys an aggregate temporary twice when it is made inside a co_await
//     expression: a braced struct without constructors, or a lambda whose captures own
//     something. Make such a record or lambda a named local first. Temporaries of classes with
//     constructors (strings, shared_ptrs, optionals) are destroyed once.
// (2) g++ 12.2 lays the frame out wrong for a co_await in the condition of an if, while, for or
//     switch when the coroutine declares no variable in its outermost block; it then crashes or
//     spins. Take the value first: in an init-statement (`if (auto v = co_await a; !v)`), a
//     condition declaration (`if (auto v = co_await a)`) or a named local. A co_await inside ?:,
//     a co_return expression or any other larger expression is sound.
// (3) A coroutine lambda's closure is not part of its coroutine (the language's rule): a lambda
//     that is started and left to run captures nothing and takes what it needs as parameters.
// (4) A const& coroutine parameter refers to the caller's object for the coroutine's whole life:
//     a temporary argument is safe only when the call is co_awaited in the same statement.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

namespace ladderline::runtime {

namespace asio = boost::asio;
template <class T>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// The process-wide runtime: one worker thread per core, at least two, started on first use.
asio::any_io_executor executor();
// The pool that runs blocking calls (files, Secret Service, name look-ups).
asio::thread_pool& blocking_pool();

// ---------------------------------------------------------------------------------------------
// Waiter: the one wake-up a waiting coroutine sleeps on. Thread-safe.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Wakes the current or the next wait.
  void notify();
  // Forgets a notification that arrived before the caller re-probed its sources.
  void reset();
  // Returns once notified; throws boost::system::system_error(operation_aborted) when the
  // awaiting task is aborted.
  Awaitable<void> wait();

 private:
  void complete(boost::system::error_code ec);

  std::mutex mutex_;
  bool notified_ = false;
  struct PendingWait {
    virtual ~PendingWait() = default;
    virtual void complete(boost::system::error_code ec) = 0;  // posts to the waiter's executor
  };
  template <class H>
  struct PendingWaitOf : PendingWait {
    explicit PendingWaitOf(H h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      // A continuation of the notifier: it runs on the notifying worker once that one is done,
      // instead of waking another worker for every record.
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    H handler;
  };
  std::unique_ptr<PendingWait> pending_;
};

using WaiterList = std::vector<std::weak_ptr<Waiter>>;
// Adds w unless already present; drops expired entries.
void add_waiter(WaiterList& list, const std::shared_ptr<Waiter>& w);
// Notifies and clears every entry (call outside any lock of the source).
void notify_all(WaiterList list);

// A manual source for producers of our own (socket readers, library callbacks): the producer
// changes its state first, then calls notify().
class Notify {
 public:
  void notify();
  void subscribe(const std::shared_ptr<Waiter>& w);

 private:
  std::mutex mutex_;
  WaiterList waiters_;
};

// ---------------------------------------------------------------------------------------------
// Task: a spawned coroutine, on a strand of its own or on one it shares with its spawner.
class Task {
 public:
  Task() = default;
  // Cancels the task at its current or next co_await; its stack unwinds (RAII releases).
  void abort() const;
  // Waits until the task has ended (normally, by exception or by abort).
  Awaitable<void> join() const;
  bool finished() const;
  bool valid() const { return state_ != nullptr; }
  void subscribe(const std::shared_ptr<Waiter>& w) const;

  struct State;

 private:
  friend Task spawn_on(asio::any_io_executor strand, Awaitable<void> body);
  std::shared_ptr<State> state_;
};

// A task on a new strand of its own over ex.
Task spawn(asio::any_io_executor ex, Awaitable<void> body);
inline Task spawn(Awaitable<void> body) { return spawn(executor(), std::move(body)); }
// A task on an existing strand (the spawner's own, or that of the socket the task drives), so
// its steps take no extra hop through a strand of their own; the strand also serialises the
// abort with the task's steps. strand must be a strand.
Task spawn_on(asio::any_io_executor strand, Awaitable<void> body);

// What a task's coroutine handed back, there once the task has ended: its value or its
// exception; neither when the task was aborted before it began.
template <class T>
struct TaskResult {
  std::optional<T> value;
  std::exception_ptr error;
};
// The body of a task whose coroutine hands back a value.
template <class T>
Awaitable<void> run_into(Awaitable<T> op, std::shared_ptr<TaskResult<T>> out) {
  try {
    auto value = co_await std::move(op);
    out->value.emplace(std::move(value));
  } catch (...) {
    out->error = std::current_exception();
  }
}

Awaitable<void> sleep(Clock::duration d);

// Runs f on the blocking pool and resumes the caller with its result (or rethrows). An abort
// takes effect once f has returned.
template <class F>
auto spawn_blocking(F f) -> Awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> result;
  std::exception_ptr error;
  // The caller's frame stays suspended until the handler runs, so the worker may use its locals.
  auto initiation = [&f, &result, &error](auto handler) {
    auto work = [&f, &result, &error, h = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          result.emplace(true);
        } else {
          result.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    };
    asio::post(blocking_pool(), std::move(work));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// For threads outside the runtime (tests, start-up): runs the coroutine on the runtime and
// waits for its result, rethrowing its exception.
template <class T>
T block_on(Awaitable<T> aw) {
  auto fut = asio::co_spawn(asio::make_strand(executor()), std::move(aw), asio::use_future);
  return fut.get();
}

// ---------------------------------------------------------------------------------------------
// Bounded multi-producer channel.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaiterList recv_waiters;
  WaiterList send_waiters;
};

template <class T>
struct SendResult {
  std::optional<T> rejected;  // the record handed back when the receiver is gone
  explicit operator bool() const { return !rejected.has_value(); }
};

template <class T>
struct TryRecv {
  std::optional<T> value;
  bool closed = false;  // every sender gone and nothing buffered
  bool ready() const { return value.has_value() || closed; }
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { acquire(); }
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full; fails at once (also while waiting) once the receiver is gone.
  Awaitable<SendResult<T>> send(T value) {
    if (auto r = try_send_or_reject(value)) co_return std::move(*r);
    auto waiter = std::make_shared<Waiter>();
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        add_waiter(s_->send_waiters, waiter);
      }
      if (auto r = try_send_or_reject(value)) co_return std::move(*r);
      co_await waiter->wait();
    }
  }

  // Non-waiting send: false when full or the receiver is gone (value untouched then).
  bool try_send(T& value) {
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive || s_->queue.size() >= s_->capacity) return false;
      s_->queue.push_back(std::move(value));
      wake.swap(s_->recv_waiters);
    }
    notify_all(std::move(wake));
    return true;
  }

  // Queued (empty rejected) or receiver gone (value handed back); nullopt when full.
  std::optional<SendResult<T>> try_send_or_reject(T& value) {
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return SendResult<T>{std::move(value)};
      if (s_->queue.size() >= s_->capacity) return std::nullopt;
      s_->queue.push_back(std::move(value));
      wake.swap(s_->recv_waiters);
    }
    notify_all(std::move(wake));
    return SendResult<T>{};
  }

  bool receiver_gone() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    release();
    s_.reset();
  }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) wake.swap(s_->recv_waiters);
    }
    notify_all(std::move(wake));
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  TryRecv<T> try_recv() {
    TryRecv<T> out;
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->queue.empty()) {
        out.value.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        wake.swap(s_->send_waiters);
      } else if (s_->senders == 0) {
        out.closed = true;
      }
    }
    notify_all(std::move(wake));
    return out;
  }

  // Probe without consuming.
  bool ready() const {
    std::lock_guard lock(s_->mutex);
    return !s_->queue.empty() || s_->senders == 0;
  }

  // The next record, or nullopt once the channel is closed.
  Awaitable<std::optional<T>> recv() {
    std::shared_ptr<Waiter> waiter;
    for (;;) {
      if (waiter) subscribe(waiter);
      auto r = try_recv();
      if (r.value) co_return std::move(r.value);
      if (r.closed) co_return std::nullopt;
      if (!waiter) {
        waiter = std::make_shared<Waiter>();
        continue;
      }
      co_await waiter->wait();
    }
  }

  void subscribe(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(s_->mutex);
    add_waiter(s_->recv_waiters, w);
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    release();
    s_.reset();
  }

 private:
  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      wake.swap(s_->send_waiters);
    }
    notify_all(std::move(wake));
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Latest-value signal.
enum class WatchEvent { Changed, Closed };

template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaiterList waiters;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  T current() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mutex);
    return s_->version != seen_;
  }
  // The value and whether its sender is still there, read together.
  std::pair<T, bool> current_and_sender() const {
    std::lock_guard lock(s_->mutex);
    return {s_->value, s_->sender_alive};
  }
  // A value this end has not seen (marked seen now), or the sender gone.
  std::optional<WatchEvent> poll_changed() {
    std::lock_guard lock(s_->mutex);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return WatchEvent::Changed;
    }
    if (!s_->sender_alive) return WatchEvent::Closed;
    return std::nullopt;
  }
  Awaitable<WatchEvent> changed() {
    auto waiter = std::make_shared<Waiter>();
    for (;;) {
      subscribe(waiter);
      if (auto e = poll_changed()) co_return *e;
      co_await waiter->wait();
    }
  }
  void subscribe(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(s_->mutex);
    add_waiter(s_->waiters, w);
  }
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& o) noexcept : s_(std::move(o.s_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  void set(T value) {
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      s_->value = std::move(value);
      ++s_->version;
      wake.swap(s_->waiters);
    }
    notify_all(std::move(wake));
  }
  T current() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mutex);
    return WatchReceiver<T>(s_, s_->version);
  }
  bool valid() const { return s_ != nullptr; }
  void reset() {
    release();
    s_.reset();
  }

 private:
  void release() {
    if (!s_) return;
    WaiterList wake;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
      wake.swap(s_->waiters);
    }
    notify_all(std::move(wake));
  }
  std::shared_ptr<WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<WatchState<T>>();
  s->value = std::move(initial);
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// A stop signal is a latest-value boolean, true meaning stop. Its sender sets true before it
// goes, and a signal whose sender is gone can never be set again: that counts as stop as well.
// A false set is no stop; it only wakes whoever waits on the signal to look again. The one rule
// for every wait and loop that gives way to a stop signal.
bool stop_requested(const WatchReceiver<bool>& signal);
// Returns once the signal says stop (at once when it already does).
Awaitable<void> until_stop(WatchReceiver<bool>& signal);

// ---------------------------------------------------------------------------------------------
// Asynchronous mutex, first come first served. Abort-safe: a lock handed to a task that is
// aborted before it resumes is passed on.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Awaitable<Guard> lock();
  // Fails when locked or when others are already queued.
  std::optional<Guard> try_lock();

 private:
  struct Ticket {
    std::shared_ptr<Waiter> waiter;
    bool granted = false;
  };
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

// A value guarded by its own async lock.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}

  Awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// A tick source on a fixed grid: the first tick is due at once; ticks missed while the owner
// was busy are dropped, and the next one is the next grid point after the late one was served.
class Interval {
 public:
  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}
  bool poll(Clock::time_point now = Clock::now());
  Clock::time_point deadline() const { return next_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// ---------------------------------------------------------------------------------------------
// Biased select: arm every source, probe them in the loop's own order, wait only when none
// was ready.
class Select {
 public:
  Select() : waiter_(std::make_shared<Waiter>()) {}

  template <class... S>
  void arm(S&... sources) {
    waiter_->reset();
    (sources.subscribe(waiter_), ...);
  }
  Awaitable<void> wait() { co_await waiter_->wait(); }
  // Also returns at the deadline. The deadline's timer stays set when the sources wake the
  // loop first, so a later wait may wake once more at a deadline already left behind.
  Awaitable<void> wait_until(Clock::time_point deadline);

 private:
  std::shared_ptr<Waiter> waiter_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<std::uint64_t>> armed_;  // generation of the wait still set, 0: none
  std::uint64_t generation_ = 0;
  Clock::time_point armed_at_;
};

// ---------------------------------------------------------------------------------------------
// One step of a longer exchange (a write, a reply), cut short by a stop signal that says stop
// and by a deadline, each when given. The step runs as a task (on a new strand, or on the
// strand given: that of the socket it drives), so a step cut short is aborted and awaited and
// leaves nothing behind.
struct StopSeen {};
struct TimedOut {};
template <class T>
using Bounded = std::variant<T, StopSeen, TimedOut>;

template <class T>
Awaitable<Bounded<T>> bounded_on(asio::any_io_executor strand, Awaitable<T> op, WatchReceiver<bool>* stop,
                                 std::optional<Clock::time_point> deadline) {
  auto slot = std::make_shared<TaskResult<T>>();
  auto step = spawn_on(std::move(strand), run_into(std::move(op), slot));
  Select sel;
  for (;;) {
    if (stop) {
      sel.arm(*stop, step);
    } else {
      sel.arm(step);
    }
    const bool stopped = stop && stop_requested(*stop);
    if (!stopped && step.finished()) {
      if (slot->error) std::rethrow_exception(slot->error);
      co_return Bounded<T>{std::in_place_index<0>, std::move(*slot->value)};
    }
    const bool expired = deadline && Clock::now() >= *deadline;
    if (stopped || expired) {
      step.abort();
      co_await step.join();
      if (stopped) co_return Bounded<T>{std::in_place_index<1>};
      co_return Bounded<T>{std::in_place_index<2>};
    }
    if (deadline) {
      co_await sel.wait_until(*deadline);
    } else {
      co_await sel.wait();
    }
  }
}

template <class T>
Awaitable<Bounded<T>> bounded(Awaitable<T> op, WatchReceiver<bool>* stop, std::optional<Clock::time_point> deadline) {
  return bounded_on(asio::make_strand(executor()), std::move(op), stop, deadline);
}

}  // namespace ladderline::runtime
