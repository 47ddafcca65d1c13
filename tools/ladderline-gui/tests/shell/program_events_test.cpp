// The whole program in process (shell, page, backend) against the market simulator.
// - A page that stops for 20 s while the relay goes on at 200 steps a second, over QUIC and
//   WebSocket: the feed must lose nothing, the program must stay small and keep answering, and the
//   page must show the book as it is once it runs again.
// - A page that starts listening after the feed has gone quiet shows what the feed sent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_config.hpp"
#include "log.hpp"
#include "quic_server.hpp"
#include "setup.hpp"
#include "webview_host.hpp"
#include "simulator.hpp"
#include "webview/testing/harness.hpp"
#include "../e2e/program_scratch.hpp"

namespace ladderline_gui {
namespace {

namespace fs = std::filesystem;
namespace wv = ladderline::webview;
using wv::testing::Harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Scratch = ProgramScratch;

Scratch& scratch() {
  static Scratch s{"ladderline-stall-", "relay"};
  return s;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

rt::Awaitable<std::uint64_t> book_updates(std::shared_ptr<AppState> state) {
  auto book = co_await state->book.lock();
  co_return book->update_count;
}

std::uint64_t shown_updates(Harness& h) {
  const auto text = h.eval_text("return document.getElementById('update-count').textContent;");
  const auto digits = text.find_first_of("0123456789");
  return digits == std::string::npos ? 0 : std::stoull(text.substr(digits));
}

// The relay's trade times are UTC "HH:MM:SS".
int second_of_day(std::chrono::system_clock::time_point t) {
  const auto now = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int newest_trade_second(Harness& h) {
  const auto text = h.eval_text("return document.querySelector('#tas-body tr td')?.textContent ?? '';");
  int hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d", &hh, &mm, &ss) != 3) return -1;
  return hh * 3600 + mm * 60 + ss;
}

// Whether second `a` of the day is `b` or later, across midnight too.
bool not_before(int a, int b) { return a >= 0 && (a - b + 86400) % 86400 < 43200; }

class Stall : public testing::TestWithParam<const char*> {};

TEST_P(Stall, APageStoppedFor20sLosesNoFeedDataAndIsCurrentAfter) {
  market_sim::SimOptions o;
  o.steps_per_second = 200;
  o.extra_trades_per_step = 1;
  o.quic = true;
  o.cert_chain_file = scratch().cert.cert_file;
  o.private_key_file = scratch().cert.key_file;
  market_sim::Simulator sim(o);

  StartupValues values;
  values.settings.remote = sim.ws_url();
  values.settings.protocol = GetParam();
  values.settings.quic_url = sim.quic_url();
  values.symbol = "AAPL";
  values.depth = 10;
  ladderline::log::Capture log;
  Harness h(build_context(), handle_command, [values](wv::AppHandle app) { setup_app_state(app, values); });
  h.wait_loaded();
  ASSERT_TRUE(h.wait_for_js("return document.querySelectorAll('#book-body tr').length > 5;", 15s));
  ASSERT_TRUE(sim.wait_active(1, 5s, "AAPL"));
  auto state = h.app().try_state<AppState>();
  ASSERT_TRUE(state);

  const auto relay_sent = [&] {
    const auto active = sim.active();
    return active.empty() ? std::uint64_t{0} : active.front().messages_sent;
  };
  // The relay's pace with a page that keeps up, over as long a time as the stall will take.
  const std::uint64_t sent_before_calm = relay_sent();
  const auto calm_from = Clock::now();
  h.pump_until([] { return false; }, 5s);
  const double calm_rate = (relay_sent() - sent_before_calm) / std::chrono::duration<double>(Clock::now() - calm_from).count();

  log.clear();
  const std::uint64_t sent_before_stall = relay_sent();
  struct Sample {
    wv::AppHandle app;
    std::size_t most_pending = 0;
    std::size_t most_waiting = 0;
    std::size_t most_kib = 0;
    int answered = 0;
  } sample{h.app()};
  const std::size_t kib_before = resident_kib();
  // Runs only when nothing of higher priority is ready: the loop is free for the user.
  const guint ping = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, 50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Sample*>(data);
        ++s->answered;
        s->most_pending = std::max(s->most_pending, s->app.events_pending());
        s->most_waiting = std::max(s->most_waiting, s->app.events_waiting());
        s->most_kib = std::max(s->most_kib, resident_kib());
        return G_SOURCE_CONTINUE;
      },
      &sample, nullptr);
  // A busy script: the web process runs nothing else until it ends (it may start before the
  // answer to this call has gone out).
  h.timeout = 60s;
  const auto stalled_at = Clock::now();
  h.eval("setTimeout(() => { const end = Date.now() + 20000; while (Date.now() < end) {} }, 0);");
  h.eval("return 0;");  // answered once the busy script has ended
  const auto stall = Clock::now() - stalled_at;
  g_source_remove(ping);
  h.timeout = 10s;

  const double stall_rate = (relay_sent() - sent_before_stall) / std::chrono::duration<double>(stall).count();
  const std::uint64_t at_stall_end = rt::block_on(book_updates(state));
  const int second_at_stall_end = second_of_day(std::chrono::system_clock::now());
  const auto resumed = Clock::now();
  // Current: the ladder has every update the book had when the page came back, and the tape a
  // trade the relay made after that.
  ASSERT_TRUE(h.pump_until(
      [&] { return shown_updates(h) >= at_stall_end && not_before(newest_trade_second(h), second_at_stall_end); }, 10s));
  const auto catch_up = Clock::now() - resumed;

  const auto gaps = log.matching("seq gap");
  std::printf("[ figures ] %s: stall %.1f s, seq-gap lines %zu, RSS %zu -> %zu KiB (most), events pending <= %zu, "
              "waiting <= %zu, loop answered %d times, window current after %.0f ms, relay pace in the stall %.0f/s "
              "against %.0f/s before\n",
              GetParam(), std::chrono::duration<double>(stall).count(), gaps.size(), kib_before, sample.most_kib,
              sample.most_pending, sample.most_waiting, sample.answered,
              std::chrono::duration<double, std::milli>(catch_up).count(), stall_rate, calm_rate);
  for (const auto& g : gaps) std::printf("  %s\n", g.c_str());

  EXPECT_GE(stall, 20s);
  EXPECT_TRUE(gaps.empty());
  // The stall was real: the way to the page filled up, and what waited beyond it stayed small.
  EXPECT_EQ(sample.most_pending, wv::AppHandle::max_events_pending);
  EXPECT_GT(sample.most_waiting, 0u);
  EXPECT_LE(sample.most_waiting, tape_rows + 16);
  EXPECT_GT(sample.answered, 100);

  h.eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(sim.wait_active(0, 10s));
}

INSTANTIATE_TEST_SUITE_P(Relays, Stall, testing::Values("quic", "ws"));


// The start-up symbol's first snapshot may come before the page listens; on a quiet symbol
// nothing comes after it. A page loaded again after the feed has gone quiet shows the case alone:
// only what it is given when it starts listening can fill its ladder.
TEST(LateListener, APageThatListensAfterTheFeedWentQuietShowsWhatItSent) {
  market_sim::SimOptions o;
  o.steps_per_second = 50;
  o.max_steps = 1;
  market_sim::Simulator sim(o);
  StartupValues values;
  values.settings.remote = sim.ws_url();
  values.settings.protocol = "ws";
  values.symbol = "AAPL";
  values.luld_enabled = true;
  Harness h(build_context(), handle_command, [values](wv::AppHandle app) { setup_app_state(app, values); });
  h.wait_loaded();
  auto state = h.app().try_state<AppState>();
  ASSERT_TRUE(sim.wait_active(1, 10s, "AAPL"));
  ASSERT_TRUE(h.wait_for_js("return document.querySelectorAll('#book-body tr').length > 5;", 15s));
  const std::uint64_t updates = rt::block_on(book_updates(state));
  ASSERT_TRUE(h.pump_until([&] { return shown_updates(h) == updates; }));
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('luld-up').textContent !== '--';"));
  const auto shown = [&] {
    return h.eval(R"JS(return {
      rows: document.querySelectorAll('#book-body tr').length,
      bid: document.getElementById('tob-bid').textContent,
      updates: document.getElementById('update-count').textContent,
      luld: document.getElementById('luld-up').textContent,
      dot: document.getElementById('status-dot').className,
      button: document.getElementById('connect-btn').textContent,
    };)JS");
  };
  const auto before = shown();
  EXPECT_EQ(before["button"], "Disconnect");

  h.eval("location.reload();");
  h.wait_next_load();
  ASSERT_TRUE(h.wait_for_js("return document.querySelectorAll('#book-body tr').length > 0 &&"
                            " document.getElementById('luld-up').textContent !== '--';"));
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Disconnect';"));
  EXPECT_EQ(shown(), before);
  EXPECT_EQ(rt::block_on(book_updates(state)), updates) << "the feed was not quiet";

  // After a disconnect a new page learns the connection's end, not the state it had.
  h.eval("document.getElementById('connect-btn').click();");
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('connect-btn').textContent === 'Connect';"));
  ASSERT_TRUE(sim.wait_active(0, 10s));
  h.eval("location.reload();");
  h.wait_next_load();
  ASSERT_TRUE(h.wait_for_js("return document.querySelectorAll('#book-body tr').length > 0;"));
  ASSERT_TRUE(h.wait_for_js("return document.getElementById('status-text').textContent === 'Disconnected';"));
  const auto after = shown();
  EXPECT_EQ(after["rows"], before["rows"]);
  EXPECT_EQ(after["updates"], before["updates"]);
  EXPECT_EQ(after["dot"], "disconnected");
  EXPECT_EQ(after["button"], "Connect");
}

}  // namespace
}  // namespace ladderline_gui
