/*
 * Implements the runtime: a process-wide io_context with worker threads and a blocking pool, the
 * Waiter wake-up, tasks with abort and join, stop waits, the queued async mutex, interval ticks
 * and the select deadline timer. Each waiting primitive subscribes a Waiter, probes its source
 * again, and only then suspends, so a change between probe and wait still wakes it. Sources hold
 * waiters weakly and notify them outside their own locks.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

namespace ladderline::runtime {

namespace {

class Runtime {
 public:
  // The work guard keeps run() from returning while no work is queued; the blocking pool has 16
  // threads.
  Runtime() : work_(asio::make_work_guard(ctx_)), blocking_(16) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Dropping the guard and stopping the context lets each run() return so the joins finish; the
  // blocking pool is stopped and joined after.
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

Runtime& global() {
  static Runtime r;
  return r;
}

}  // namespace

asio::any_io_executor executor() { return global().executor(); }
asio::thread_pool& blocking_pool() { return global().blocking(); }

// ---------------------------------------------------------------------------------------------

void Waiter::notify() { complete({}); }

// With no wait pending, only an error-free completion is stored as notified_, so a cancellation
// between waits is not kept as a wake-up. The handler is taken out under the lock and completed
// after it, so it runs once.
void Waiter::complete(boost::system::error_code ec) {
  std::unique_ptr<PendingWait> p;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) {
      if (!ec) notified_ = true;
      return;
    }
    p = std::move(pending_);
  }
  p->complete(ec);
}

void Waiter::reset() {
  std::lock_guard lock(mutex_);
  notified_ = false;
}

Awaitable<void> Waiter::wait() {
  auto self = shared_from_this();  // keeps the waiter alive across the suspension
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // g++ 12 may destroy a temporary inside a co_await expression twice: the initiation is a
  // named local capturing only a raw pointer.
  auto initiation = [w = self.get()](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(w->mutex_);
    // A notification that came before the wait is consumed and completes it at once, posted so the
    // handler does not run inside the initiation.
    if (w->notified_) {
      w->notified_ = false;
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    if (slot.is_connected()) {
      // The slot handler holds the waiter only weakly and goes through complete, so a terminal
      // abort resumes the wait with operation_aborted, which wait then throws.
      std::weak_ptr<Waiter> weak = w->weak_from_this();
      slot.assign([weak](asio::cancellation_type) {
        if (auto p = weak.lock()) p->complete(asio::error::operation_aborted);
      });
    }
    w->pending_ = std::make_unique<PendingWaitOf<std::decay_t<decltype(handler)>>>(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  if (ec) throw boost::system::system_error(ec);
}

// One pass prunes expired entries and finds w, so subscribing again on every loop turn does not
// grow the list.
void add_waiter(WaiterList& list, const std::shared_ptr<Waiter>& w) {
  bool present = false;
  std::erase_if(list, [&](const std::weak_ptr<Waiter>& e) {
    auto p = e.lock();
    if (!p) return true;
    if (p == w) present = true;
    return false;
  });
  if (!present) list.push_back(w);
}

void notify_all(WaiterList list) {
  for (auto& e : list)
    if (auto w = e.lock()) w->notify();
}

void Notify::notify() {
  WaiterList wake;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out wakes each subscription once; a waiter subscribes again before its
    // next wait.
    wake.swap(waiters_);
  }
  notify_all(std::move(wake));
}

void Notify::subscribe(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mutex_);
  add_waiter(waiters_, w);
}

// ---------------------------------------------------------------------------------------------

struct Task::State {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  std::mutex mutex;
  bool done = false;
  WaiterList waiters;
};

Task spawn(asio::any_io_executor ex, Awaitable<void> body) { return spawn_on(asio::make_strand(ex), std::move(body)); }

Task spawn_on(asio::any_io_executor strand, Awaitable<void> body) {
  Task t;
  t.state_ = std::make_shared<Task::State>(std::move(strand));
  auto state = t.state_;
  // The completion handler runs on normal end, exception or abort; it drops the exception, marks
  // done and wakes joiners. Binding the signal's slot lets abort cancel the body.
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   WaiterList wake;
                   {
                     std::lock_guard lock(state->mutex);
                     state->done = true;
                     wake.swap(state->waiters);
                   }
                   notify_all(std::move(wake));
                 }));
  return t;
}

void Task::abort() const {
  if (!state_) return;
  auto state = state_;
  // The signal belongs to the task's strand: emit it there.
  asio::post(state->strand, [state] {
    bool done;
    {
      std::lock_guard lock(state->mutex);
      done = state->done;
    }
    // Aborting a task that has already ended emits nothing.
    if (!done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void Task::subscribe(const std::shared_ptr<Waiter>& w) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  add_waiter(state_->waiters, w);
}

Awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto waiter = std::make_shared<Waiter>();
  // Subscribing before checking matters: the done handler swaps waiters under the same mutex, so
  // either finished() sees done or this waiter is woken.
  for (;;) {
    subscribe(waiter);
    if (finished()) co_return;
    co_await waiter->wait();
  }
}

Awaitable<void> sleep(Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

bool stop_requested(const WatchReceiver<bool>& signal) {
  const auto [value, sender_alive] = signal.current_and_sender();
  // A gone sender counts as stop even when its last value was false.
  return value || !sender_alive;
}

Awaitable<void> until_stop(WatchReceiver<bool>& signal) {
  auto waiter = std::make_shared<Waiter>();
  for (;;) {
    signal.subscribe(waiter);
    if (stop_requested(signal)) co_return;
    co_await waiter->wait();
  }
}

// ---------------------------------------------------------------------------------------------

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !queue_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto ticket = std::make_shared<Ticket>();
  ticket->waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since the holder may have unlocked after try_lock.
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    queue_.push_back(ticket);
  }
  for (;;) {
    try {
      co_await ticket->waiter->wait();
    } catch (...) {
      bool pass_on = false;
      {
        std::lock_guard lock(mutex_);
        // Aborted after the grant: the lock is already this ticket's, so it is passed on;
        // otherwise the ticket just leaves the queue.
        if (ticket->granted) {
          pass_on = true;
        } else {
          std::erase(queue_, ticket);
        }
      }
      if (pass_on) unlock();
      throw;
    }
    std::lock_guard lock(mutex_);
    // Only a granted ticket leaves the loop; any other wake-up waits again.
    if (ticket->granted) co_return Guard(this);
  }
}

void AsyncMutex::unlock() {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;  // ownership passes without unlocking
  }
  next->waiter->notify();
}

// ---------------------------------------------------------------------------------------------

bool Interval::poll(Clock::time_point now) {
  if (now < next_) return false;
  // Whole missed periods are skipped: period 10, next 100 and now 125 give behind 2, so next
  // becomes 130.
  const auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return true;
}

Awaitable<void> Select::wait_until(Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return;
  if (!timer_) {
    timer_.emplace(co_await asio::this_coro::executor);
    armed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  // One timer, moved only when the deadline moves: a loop that its sources wake many times
  // before one deadline would otherwise make and cancel a timer each time.
  if (armed_->load() == 0 || armed_at_ != deadline) {
    const std::uint64_t generation = ++generation_;
    armed_->store(generation);
    armed_at_ = deadline;
    timer_->expires_at(deadline);  // cancels the earlier wait, whose handler then sees a newer generation
    timer_->async_wait([weak = std::weak_ptr<Waiter>(waiter_), armed = armed_, generation](boost::system::error_code ec) {
      auto pending = generation;
      // Clears armed_ only when no newer wait was set since, so an old timer cannot mark a newer
      // one as gone; a cancelled wait returns without notifying.
      armed->compare_exchange_strong(pending, 0);
      if (ec) return;
      if (auto w = weak.lock()) w->notify();
    });
  }
  co_await waiter_->wait();
}

}  // namespace ladderline::runtime
