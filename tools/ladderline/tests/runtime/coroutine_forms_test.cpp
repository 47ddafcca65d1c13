// The coroutine forms that g++ 12.2 compiles wrongly, each beside the sound form the code uses
// instead (the rules at the top of runtime/runtime.hpp). Every case runs on an io_context of
// its own with real suspensions; objects are tracked by address, so a double destruction is
// counted without ever touching freed memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using asio::awaitable;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12 && __GNUC_MINOR__ <= 2
// This is true only for g++ 12 with a minor version of at most 2. Elsewhere every case is expected
// sound, and the death test is skipped.
constexpr bool known_faulty_compiler = true;
#else
constexpr bool known_faulty_compiler = false;
#endif

// Which objects are alive, by address. One io_context thread at a time touches it.
struct Ledger {
  // These are the addresses of Tracked objects constructed and not yet destroyed. A destructor
  // whose address is missing counts as a destruction of an already dead object.
  std::set<const void*> live;
  int constructed = 0;
  int destroyed = 0;
  // This counts destructor runs on an address no longer in live, that is, a second destruction of
  // the same object. Counting it reads only the address.
  int destroyed_when_dead = 0;
  bool alive(const void* p) const { return live.count(p) != 0; }
};
// A single global, shared by every case and reset by assigning a fresh Ledger before each run.
Ledger ledger;

// Every constructor, copy and move included, registers the new address, so each object that comes
// into being is expected to leave exactly once.
struct Tracked {
  int value;
  explicit Tracked(int v) : value(v) { enter(); }
  Tracked(const Tracked& o) : value(o.value) { enter(); }
  Tracked(Tracked&& o) noexcept : value(o.value) { enter(); }
  // Assignment registers nothing, since the target object already exists and is already in live.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() {
    ++ledger.destroyed;
    if (ledger.live.erase(this) != 1) ++ledger.destroyed_when_dead;
  }
  void enter() {
    ++ledger.constructed;
    ledger.live.insert(this);
  }
};

// An aggregate: brace-initialised member by member, no constructor of its own.
struct Record {
  Tracked tracked;
  int extra;
};
// The same contents behind a constructor.
struct Built {
  Tracked tracked;
  explicit Built(int v) : tracked(v) {}
};

int peek(const Record& r) { return r.tracked.value; }

// Posting to the coroutine's own executor makes it really suspend and resume later, which is when
// a wrongly destroyed temporary shows up.
awaitable<void> hop() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}
awaitable<bool> yes() {
  co_await hop();
  co_return true;
}
awaitable<int> one() {
  co_await hop();
  co_return 1;
}
awaitable<int> take_record(Record r) {
  co_await hop();
  co_return r.tracked.value;
}
awaitable<int> take_built(Built b) {
  co_await hop();
  co_return b.tracked.value;
}
awaitable<int> take_tracked(Tracked t) {
  co_await hop();
  co_return t.value;
}
awaitable<int> refer_to(const Tracked& t) {
  co_await hop();
  co_return t.value;
}
// 1 when the argument is still alive after a suspension, 2 when it is gone; never reads it.
awaitable<int> refer_to_address(const Tracked& t) {
  co_await hop();
  co_return ledger.alive(&t) ? 1 : 2;
}
// The callable is held by value in the coroutine's frame across the suspension.
template <class F>
awaitable<int> call(F f) {
  co_await hop();
  co_return f();
}

template <class T>
T run(awaitable<T> (*body)()) {
  asio::io_context io;
  auto result = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return result.get();
}

// ---------------------------------------------------------------------------------------------
// Temporaries inside a co_await expression.

awaitable<int> record_built_inside() {
  int v = co_await take_record(Record{Tracked{1}, 0});
  co_return v;
}
awaitable<int> record_named_then_moved() {
  Record r{Tracked{1}, 0};
  int v = co_await take_record(std::move(r));
  co_return v;
}
awaitable<int> record_built_before_the_await() {
  // The argument moves into the callee's frame in its own statement, so no aggregate temporary is
  // alive across the suspension.
  auto pending = take_record(Record{Tracked{1}, 0});
  int v = co_await std::move(pending);
  co_return v;
}
awaitable<int> record_bound_to_a_plain_call_inside() {
  // peek only reads the aggregate before take_tracked is called, yet the aggregate temporary still
  // shares the full-expression with the co_await.
  int v = co_await take_tracked(Tracked{peek(Record{Tracked{1}, 0})});
  co_return v;
}
awaitable<int> lambda_with_owning_capture_inside() {
  int v = co_await call([t = Tracked{1}] { return t.value; });
  co_return v;
}
awaitable<int> lambda_with_owning_capture_named() {
  auto read = [t = Tracked{1}] { return t.value; };
  int v = co_await call(read);
  co_return v;
}
awaitable<int> coroutine_lambda_called_on_a_temporary() {
  // The closure is a temporary that the coroutine's frame only refers to; awaiting it in the same
  // full-expression is what keeps it alive.
  int v = co_await [t = Tracked{1}]() -> awaitable<int> {
    co_await hop();
    co_return t.value;
  }();
  co_return v;
}
awaitable<int> coroutine_lambda_named() {
  auto read = [t = Tracked{1}]() -> awaitable<int> {
    co_await hop();
    co_return t.value;
  };
  int v = co_await read();
  co_return v;
}
awaitable<int> class_with_constructor_built_inside() {
  int v = co_await take_built(Built{1});
  co_return v;
}
awaitable<int> tracked_temporary_by_value() {
  int v = co_await take_tracked(Tracked{1});
  co_return v;
}
awaitable<int> temporary_to_const_ref_awaited_at_once() {
  // The temporary lives to the end of the full-expression, which contains the whole co_await, so
  // refer_to reads a live object.
  int v = co_await refer_to(Tracked{1});
  co_return v;
}

enum class Outcome { Sound, DestroyedTwice };

// on_gcc_12_2 is consulted only when known_faulty_compiler is true.
struct TemporaryCase {
  const char* form;
  awaitable<int> (*body)();
  Outcome on_gcc_12_2;
};

TEST(CoroutineForms, OnlyAggregateTemporariesInsideACoAwaitAreDestroyedTwice) {
  const TemporaryCase cases[] = {
      {"aggregate built inside the co_await", record_built_inside, Outcome::DestroyedTwice},
      {"aggregate bound to a plain call's const& inside the co_await", record_bound_to_a_plain_call_inside,
       Outcome::DestroyedTwice},
      {"lambda with an owning capture inside the co_await", lambda_with_owning_capture_inside,
       Outcome::DestroyedTwice},
      {"coroutine lambda called on a temporary closure", coroutine_lambda_called_on_a_temporary,
       Outcome::DestroyedTwice},
      {"aggregate as a named local, moved in", record_named_then_moved, Outcome::Sound},
      {"aggregate passed before the co_await statement", record_built_before_the_await, Outcome::Sound},
      {"lambda with an owning capture as a named local", lambda_with_owning_capture_named, Outcome::Sound},
      {"coroutine lambda as a named local", coroutine_lambda_named, Outcome::Sound},
      {"class with a constructor built inside the co_await", class_with_constructor_built_inside, Outcome::Sound},
      {"class temporary by value", tracked_temporary_by_value, Outcome::Sound},
      {"class temporary to a const& parameter, awaited at once", temporary_to_const_ref_awaited_at_once,
       Outcome::Sound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Resetting before each case keeps one case's counts out of the next.
    ledger = Ledger{};
    EXPECT_EQ(run(c.body), 1);
    // live must end empty in every case, meaning each constructed address was destroyed at least
    // once.
    EXPECT_TRUE(ledger.live.empty());
    const Outcome expected = known_faulty_compiler ? c.on_gcc_12_2 : Outcome::Sound;
    if (expected == Outcome::Sound) {
      EXPECT_EQ(ledger.destroyed, ledger.constructed);
      EXPECT_EQ(ledger.destroyed_when_dead, 0);
    } else {
      // For a faulty case, only the extra destruction is asserted; constructed and destroyed
      // counts then differ by those extra runs.
      EXPECT_GT(ledger.destroyed_when_dead, 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where a co_await stands. The faulty bodies declare no local at their top level: that is when
// g++ 12.2 lays the frame out wrong.

awaitable<int> in_an_if_condition() {
  if (co_await yes()) co_return 1;
  co_return 0;
}
awaitable<int> negated_in_an_if_condition() {
  if (!co_await yes()) co_return 0;
  co_return 1;
}
awaitable<int> in_a_while_condition() {
  while (co_await yes()) co_return 1;
  co_return 0;
}
awaitable<int> in_a_switch_condition() {
  switch (co_await one()) {
    case 1:
      co_return 1;
    default:
      co_return 0;
  }
}
awaitable<int> in_an_if_condition_breaking_a_loop() {
  for (;;) {
    if (co_await yes()) break;
  }
  co_return 1;
}

awaitable<int> in_an_init_statement() {
  // Binding the awaited result in an init-statement is the sound replacement for a bare co_await
  // condition.
  if (auto ok = co_await yes(); ok) co_return 1;
  co_return 0;
}
awaitable<int> in_a_condition_declaration() {
  if (auto n = co_await one()) co_return n;
  co_return 0;
}
awaitable<int> as_a_named_local() {
  const bool ok = co_await yes();
  if (ok) co_return 1;
  co_return 0;
}
awaitable<int> in_a_conditional_operator() {
  // The second co_await runs only when the first yields true, which yes() always does, so v is 1.
  int v = co_await yes() ? co_await one() : 0;
  co_return v;
}
awaitable<int> in_a_co_return_expression() { co_return co_await one(); }
awaitable<int> inside_a_larger_expression() {
  // std::max(0, 1) * 1 gives 1.
  int v = std::max(0, co_await one()) * (co_await one());
  co_return v;
}

TEST(CoroutineForms, CoAwaitOutsideAConditionIsSound) {
  const std::pair<const char*, awaitable<int> (*)()> cases[] = {
      {"init-statement", in_an_init_statement},
      {"condition declaration", in_a_condition_declaration},
      {"named local", as_a_named_local},
      {"?:", in_a_conditional_operator},
      {"co_return expression", in_a_co_return_expression},
      {"larger expression", inside_a_larger_expression},
  };
  for (const auto& [form, body] : cases) {
    SCOPED_TRACE(form);
    EXPECT_EQ(run(body), 1);
  }
}

// The faulty frame crashes or spins when the coroutine resumes; the alarm ends a spinning one.
void run_expecting_one(awaitable<int> (*body)()) {
  // alarm(30) raises SIGALRM after thirty seconds, ending a spinning child with a non-zero status;
  // std::exit turns the result into the process status.
  alarm(30);
  std::exit(run(body) == 1 ? EXIT_SUCCESS : EXIT_FAILURE);
}

TEST(CoroutineFormsDeathTest, CoAwaitInAConditionBreaksTheFrame) {
  if (!known_faulty_compiler) GTEST_SKIP() << "the reproducers are for g++ 12.2";
  // The threadsafe style re-runs the test binary for the child instead of continuing in a forked
  // copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, awaitable<int> (*)()> cases[] = {
      {"if", in_an_if_condition},
      {"if with !", negated_in_an_if_condition},
      {"while", in_a_while_condition},
      {"switch", in_a_switch_condition},
      {"if that breaks a loop", in_an_if_condition_breaking_a_loop},
  };
  for (const auto& [form, body] : cases) {
    SCOPED_TRACE(form);
    // Any non-zero status passes, whether from a crash, a timeout or a wrong result; the empty
    // pattern accepts any output.
    EXPECT_EXIT(run_expecting_one(body), [](int status) { return status != 0; }, "");
  }
}

// ---------------------------------------------------------------------------------------------
// What the language itself leaves dangling, on every compiler.

awaitable<int> spawned_lambda_sees_its_capture() {
  auto ex = co_await asio::this_coro::executor;
  auto seen = std::make_shared<int>(0);
  // The closure is a temporary whose coroutine frame only refers to it, so it is destroyed at the
  // end of this statement, before the coroutine resumes, and t's address is no longer live.
  asio::co_spawn(
      ex,
      [t = Tracked{1}](std::shared_ptr<int> out) -> awaitable<void> {
        co_await hop();
        *out = ledger.alive(&t) ? 1 : 2;
      }(seen),
      asio::detached);
  while (*seen == 0) co_await hop();
  co_return *seen;
}

awaitable<int> kept_awaitable_sees_its_const_ref_argument() {
  // The Tracked temporary dies at the end of this statement while the awaitable holds only a
  // reference, so after the hop its address is no longer live.
  auto pending = refer_to_address(Tracked{1});
  int v = co_await std::move(pending);
  co_return v;
}

TEST(CoroutineForms, ACoroutineOutlivesTheTemporariesItWasCalledWith) {
  ledger = Ledger{};
  // Both cases are expected to give 2 whichever compiler is used.
  EXPECT_EQ(run(spawned_lambda_sees_its_capture), 2) << "the closure is gone before its coroutine resumes";
  ledger = Ledger{};
  EXPECT_EQ(run(kept_awaitable_sees_its_const_ref_argument), 2) << "the argument is gone before the await";
}

}  // namespace
