// The shell in the real WebKitGTK web view (under Xvfb) with a small fixture page: serving and
// policy, the page bridge both ways, the dispatcher's answers, permissions and window handles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_text.hpp"
#include "quoting_cases.hpp"
#include "webview/rendering.hpp"
#include "webview/testing/harness.hpp"

namespace shell_fixture {
// The fixture's embedded files. The policy check below treats files[0] as the entry that
// index.html is served from.
const ladderline::webview::EmbeddedPage& page();
}

namespace {

namespace wv = ladderline::webview;
using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using wv::testing::Harness;
using namespace std::chrono_literals;

// The base context for every Harness here: one 640×400 window that may not shrink below 500×300, a
// policy allowing own-origin resources plus inline styles, the fixture page, and a single
// permission.
wv::Context fixture_context() {
  wv::Context c;
  c.identity = {"Fixture", "1.0.0", "com.example.fixture"};
  wv::WindowConfig w;
  w.title = "Fixture";
  w.inner_size = {640, 400};
  w.min_inner_size = wv::Size{500, 300};
  c.windows.push_back(w);
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
  c.page = shell_fixture::page();
  // Window "main" at the page's origin. As the permission cases below show, the program's own
  // commands need only the window and origin to match; the listed commands open the shell's listen
  // and unlisten.
  c.permissions.push_back({{"main"}, {wv::page_origin}, {wv::listen_command, wv::unlisten_command}});
  return c;
}

// Never passed to manage, so state<Missing>() fails with the "not managed yet" text.
struct Missing {};

// The commands the fixture's page may call; threads started here are joined by the suite.
std::vector<std::thread> workers;

// Returns false for names it does not know, which the dispatcher answers with "Command x not
// found". True means the call was taken, whether answered or not: "drop" returns true without
// replying, and that becomes "gave no answer".
bool fixture_handler(wv::Call& call) {
  if (call.name == "echo") {
    call.reply.resolve(call.args);
  } else if (call.name == "fail") {
    call.reply.reject(call.args.value("text", ""));
  } else if (call.name == "later") {
    // The reply and args are captured by value, so the answer can come from another thread after
    // the handler has returned. The thread is joined in TearDownTestSuite.
    workers.emplace_back([reply = call.reply, args = call.args] { reply.resolve({{"late", args}}); });
  } else if (call.name == "throw") {
    throw wv::CommandError("thrown by the handler");
  } else if (call.name == "drop") {
    // Taken, never answered.
  } else if (call.name == "depth") {
    call.reply.resolve(call.arg<std::uint64_t>("depth"));
  } else if (call.name == "needs_state") {
    call.state<Missing>();
  } else if (call.name == "ticks") {
    // The tick text mixes a quote, a backslash, a newline, non-ASCII characters and "</script>".
    // All of them must survive being put into the page's script.
    const int count = call.arg<std::int32_t>("count");
    workers.emplace_back([app = call.app, reply = call.reply, count] {
      for (int i = 0; i < count; ++i)
        app.emit("tick", {{"i", i}, {"text", "quote \" backslash \\ line\nbreak \u00e9 \U0001F4C8 </script>"}});
      reply.resolve(count);
    });
  } else if (call.name == "burst") {
    // All handed over while the main thread waits here, so they are queued together: the ticks
    // before the answer, the answer, the ticks after it.
    const int count = call.arg<std::int32_t>("count");
    // join keeps the main thread inside the handler until every emit and the answer are queued.
    std::thread([app = call.app, reply = call.reply, count] {
      for (int i = 0; i < count; ++i) app.emit("tick", i);
      reply.resolve("answer");
      for (int i = count; i < 2 * count; ++i) app.emit("tick", i);
    }).join();
  } else {
    return false;
  }
  return true;
}

class ShellPage : public testing::Test {
 protected:
  // One harness is shared by every ShellPage test, so page state such as window.ticks and
  // listeners carries over. Tests reset what they are about to read.
  static void SetUpTestSuite() {
    harness = new Harness(fixture_context(), fixture_handler);
    harness->wait_loaded();
  }
  static void TearDownTestSuite() {
    // Workers are joined before the harness is deleted, since they hold app handles and replies
    // that point into it.
    for (auto& t : workers) t.join();
    workers.clear();
    delete harness;
    harness = nullptr;
  }
  // The rejection as "string:<text>" (the page gets the error text itself, not an Error).
  static std::string outcome(const std::string& call) {
    // The call text is pasted into an async body. Resolution gives "resolved:" plus JSON,
    // rejection gives the error's JS type, a colon and its text.
    return harness->eval_text("try { return 'resolved:' + JSON.stringify(await " + call +
                              "); } catch (e) { return typeof e + ':' + e; }");
  }
  static Harness* harness;
};
Harness* ShellPage::harness = nullptr;

TEST_F(ShellPage, LoadsTheEmbeddedFilesUnderThePolicy) {
  EXPECT_EQ(harness->eval("return document.getElementById('box').textContent;"), "fixture");
  EXPECT_EQ(harness->eval("return window.mainRan;"), true);
  EXPECT_EQ(harness->eval("return getComputedStyle(document.getElementById('box')).color;"), "rgb(1, 2, 3)");
  // Inline style attributes are allowed by 'unsafe-inline' in style-src.
  EXPECT_EQ(harness->eval("return getComputedStyle(document.getElementById('box')).width;"), "10px");
  EXPECT_EQ(harness->eval("return location.origin;"), "app://localhost");

  // index.html carries the policy csp_for builds from the context's policy for files[0].
  // styles.css has no such header (JSON null), main.js is served as text/javascript, and fetching
  // an unknown file rejects.
  const auto policy = harness->eval_text("return (await fetch('index.html')).headers.get('content-security-policy');");
  EXPECT_EQ(policy, wv::csp_for(fixture_context().csp, shell_fixture::page(), shell_fixture::page().files[0]));
  EXPECT_EQ(harness->eval("return (await fetch('styles.css')).headers.get('content-security-policy');"), json());
  EXPECT_EQ(harness->eval("return (await fetch('main.js')).headers.get('content-type');"), "text/javascript");
  EXPECT_EQ(harness->eval("try { await fetch('missing.js'); return 'served'; } catch (e) { return 'refused'; }"),
            "refused");
}

TEST_F(ShellPage, OnlyHashedInlineScriptsRun) {
  // The hashed inline script ran once at load. Re-adding its exact text runs it again (runs
  // becomes 2), while the altered copy and eval are both blocked. The refused inline script is
  // reported as a violation.
  EXPECT_EQ(harness->eval("return window.inlineRuns;"), 1);
  // The same text again matches the listed hash; one changed character does not.
  const auto result = harness->eval(R"JS(
    const text = document.scripts[1].textContent;
    const run = (body) => { const s = document.createElement('script'); s.textContent = body; document.body.appendChild(s); };
    run(text);
    run(text.replace('+ 1', '+ 100'));
    let evalRan = false;
    try { eval('evalRan = true'); } catch (e) {}
    await new Promise((r) => setTimeout(r, 0));
    return { runs: window.inlineRuns, evalRan: evalRan };
  )JS");
  EXPECT_EQ(result, json({{"runs", 2}, {"evalRan", false}}));
  EXPECT_THAT(harness->violations(), Contains(HasSubstr("script-src-elem inline")));
}

TEST_F(ShellPage, RequestsToOtherOriginsAreRefused) {
  // A loopback listener that no allowed page request should reach. It is non-blocking, so the
  // accept below returns an error at once when nothing connected.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // bind on port 0 lets the system pick a free port; getsockname reads back which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/data";

  EXPECT_EQ(harness->eval("try { await fetch('" + url + "'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_THAT(harness->violations(), Contains("connect-src " + url));
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the page reached the other origin";
  close(listener);
}

// Every rejection reaches the page as a plain string: handler rejections, thrown CommandErrors,
// unknown names, calls never answered, missing state, non-map arguments, and shell-internal names
// sent through invoke.
TEST_F(ShellPage, InvokeAnswersWithResultsAndErrorTexts) {
  struct Case {
    const char* call;
    const char* outcome;
  } cases[] = {
      {"__BRIDGE__.invoke('echo', {a: [1, 'b', null], s: 'é'})", R"(resolved:{"a":[1,"b",null],"s":"é"})"},
      {"__BRIDGE__.invoke('echo')", "resolved:{}"},
      {"__BRIDGE__.invoke('later', {n: 5})", R"(resolved:{"late":{"n":5}})"},
      {"__BRIDGE__.invoke('fail', {text: 'Symbol cannot be empty'})", "string:Symbol cannot be empty"},
      {"__BRIDGE__.invoke('throw', {})", "string:thrown by the handler"},
      {"__BRIDGE__.invoke('x', {})", "string:Command x not found"},
      {"__BRIDGE__.invoke('drop', {})", "string:Command drop gave no answer"},
      {"__BRIDGE__.invoke('needs_state', {})",
       "string:state `(anonymous namespace)::Missing` is not managed yet: it is needed for parameter `state` of "
       "command `needs_state`"},
      {"__BRIDGE__.invoke('shell:event|emit', {event: 'x'})", "string:Command shell:event|emit not found"},
      {"__BRIDGE__.invoke('echo', 5)", "string:invalid args for command `echo`: expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.outcome) << c.call;
}

// Decoding to u64 is strict. Extra keys are ignored and 500 passes unclamped. Absent, null,
// string, negative, fractional, boolean and too-large values are each refused with their own text.
// 1e20 exceeds the u64 range and is reported as floating point, printed as 1e+20.
TEST_F(ShellPage, ArgumentsAreDecodedStrictly) {
  const std::string prefix = "string:invalid args `depth` for command `depth`: ";
  struct Case {
    const char* args;
    std::string outcome;
  } cases[] = {
      {"{depth: 7, other: true}", "resolved:7"},
      {"{depth: 500}", "resolved:500"},
      {"{}", prefix + "command depth missing required key depth"},
      {"{depth: null}", prefix + "invalid type: null, expected a non-negative integer (u64)"},
      {"{depth: '10'}", prefix + "invalid type: string \"10\", expected a non-negative integer (u64)"},
      {"{depth: -1}", prefix + "invalid value: integer `-1`, expected a non-negative integer (u64)"},
      {"{depth: 10.5}", prefix + "invalid type: floating point `10.5`, expected a non-negative integer (u64)"},
      {"{depth: 1e20}", prefix + "invalid type: floating point `1e+20`, expected a non-negative integer (u64)"},
      {"{depth: true}", prefix + "invalid type: boolean `true`, expected a non-negative integer (u64)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(std::string("__BRIDGE__.invoke('depth', ") + c.args + ")"), c.outcome) << c.args;
}

TEST_F(ShellPage, EventsFromAWorkerThreadArriveInOrderWithTheirPayload) {
  // The tick list is emptied only after the page's tick listener is ready, so leftovers from
  // earlier tests do not count.
  harness->eval("await window.tickReady; window.ticks.length = 0;");
  constexpr int count = 300;
  // The worker emits all 300 events before it resolves. Each must still arrive in emission order
  // with its text intact after the JSON round trip.
  EXPECT_EQ(harness->eval("return await __BRIDGE__.invoke('ticks', {count: " + std::to_string(count) + "});"), count);
  ASSERT_TRUE(harness->wait_for_js("return window.ticks.length === " + std::to_string(count) + ";"));
  const auto ticks = harness->eval("return window.ticks;");
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(ticks[i]["i"], i);
    ASSERT_EQ(ticks[i]["text"], "quote \" backslash \\ line\nbreak \u00e9 \U0001F4C8 </script>");
  }
}

// The event's JSON text is handed to the page inside a script as a string: quoted by the one
// rule, so a text that is not UTF-8 arrives with the same replacements as everywhere else.
TEST_F(ShellPage, AnEventTextIsQuotedIntoThePageByTheOneRule) {
  // Each tick must equal json::parse of the case's expected JSON.
  harness->eval("await window.tickReady; window.ticks.length = 0;");
  const auto& cases = quoting::cases();
  for (const auto& c : cases) {
    const bool utf8 = ladderline::json_text::valid_utf8(c.text);
    // A valid text is sent as its expected JSON. An invalid one is sent as its raw bytes between
    // quotes, so emit_json itself must apply the replacements.
    ASSERT_TRUE(harness->app().emit_json("tick", utf8 ? c.json : "\"" + c.text + "\""));
  }
  ASSERT_TRUE(harness->wait_for_js("return window.ticks.length === " + std::to_string(cases.size()) + ";"));
  const auto ticks = harness->eval("return window.ticks;");
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(ticks[k], json::parse(cases[k].json)) << cases[k].name;
}

// A producer that can wait, as the backend's forwarders are, against a page that takes its time.
TEST(ShellFlood, AFloodIsHeldBackAtTheLimitKeepsItsOrderAndLeavesTheLoopAnswering) {
  // Uses its own harness, so the flood cannot disturb the shared page.
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  h.eval("await window.tickReady;");
  auto app = h.app();

  constexpr int count = 20000;
  std::mutex mutex;
  std::condition_variable room_cv;
  bool room = false;
  std::atomic<bool> done{false};
  std::size_t held_back = 0, most_pending = 0;
  // The producer tries each event until it is Sent. On Full it waits for the callback it handed
  // over to report room. room is cleared under the lock before each try, and the callback sets it
  // under the lock, so a callback that fires before the wait starts is still seen.
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) {
      std::string json = std::to_string(i);
      for (;;) {
        {
          std::lock_guard lock(mutex);
          room = false;
        }
        const auto outcome = app.try_emit_json("tick", json, [&] {
          std::lock_guard lock(mutex);
          room = true;
          room_cv.notify_all();
        });
        // An ASSERT inside the lambda only returns from the thread, leaving done false, so the
        // pump below times out and the test fails there.
        if (outcome == wv::AppHandle::EmitOutcome::Sent) break;
        ASSERT_EQ(outcome, wv::AppHandle::EmitOutcome::Full);
        ++held_back;
        std::unique_lock lock(mutex);
        room_cv.wait(lock, [&] { return room; });
      }
      // Sampled after each send; it must never exceed max_events_pending.
      most_pending = std::max(most_pending, app.events_pending());
    }
    done = true;
  });

  // Answered only when nothing of higher priority is ready: painting comes before it.
  struct Ping {
    std::atomic<bool>* done;
    int during_flood = 0;
  } ping{&done};
  // Runs at default idle priority, so it gets a turn only when nothing more urgent is ready.
  // Counting its runs during the flood shows the loop still found idle time.
  const guint ping_id = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Ping*>(data);
        if (!p->done->load()) ++p->during_flood;
        return G_SOURCE_CONTINUE;
      },
      &ping, nullptr);
  // The main thread pumps the loop so queued events are delivered and the room callbacks can fire,
  // for up to two minutes.
  const bool finished = h.pump_until([&] { return done.load(); }, std::chrono::minutes(2));
  g_source_remove(ping_id);
  // On timeout the producer may be blocked in its wait. Setting room releases it so that join
  // returns.
  if (!finished) {
    {
      std::lock_guard lock(mutex);
      room = true;
      room_cv.notify_all();
    }
  }
  producer.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(h.wait_for_js("return window.ticks.length === " + std::to_string(count) + ";", std::chrono::minutes(1)));

  EXPECT_GT(held_back, 0u);
  EXPECT_LE(most_pending, wv::AppHandle::max_events_pending);
  EXPECT_GT(ping.during_flood, 0);
  EXPECT_TRUE(h.eval("return window.ticks.every((t, i) => t === i);").get<bool>());
  EXPECT_EQ(app.events_pending(), 0u);
}

// Events queued together reach the page together, yet none is lost or moved past other work
// the same thread handed over, and a handler that throws stops no other event.
TEST(ShellBurst, EventsQueuedTogetherKeepTheirPlaceAroundAnAnswer) {
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  constexpr int count = 150;  // more than one batch on each side of the answer
  // The listener throws on every payload where payload % 7 == 3. The fixture's own tick listener
  // must still receive every event.
  const auto seen = h.eval(R"JS(
    await window.tickReady;
    await __BRIDGE__.listen('tick', (e) => { if (e.payload % 7 === 3) throw new Error('handler fault'); });
    const answer = await __BRIDGE__.invoke('burst', {count: )JS" + std::to_string(count) + R"JS(});
    window.ticks.push(answer);
    return window.ticks.slice();
  )JS");
  // The later ticks arrive after that, for 2 * count + 1 entries in all.
  ASSERT_TRUE(h.wait_for_js("return window.ticks.length === " + std::to_string(2 * count + 1) + ";"));
  const auto ticks = h.eval("return window.ticks;");
  json expected = json::array();
  for (int i = 0; i < count; ++i) expected.push_back(i);
  expected.push_back("answer");
  for (int i = count; i < 2 * count; ++i) expected.push_back(i);
  EXPECT_EQ(ticks, expected);
  // The answer came after every tick handed over before it, and before any handed over after it.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count + 1));
  EXPECT_EQ(h.app().events_pending(), 0u);
}

// A page that stops running for a while: the emitter never waits, what waits for the page
// stays bounded and keeps the order of emission, and the page ends with the latest of each
// value, the latest rows, and every event that keeps them all.
TEST(ShellStall, WhatWaitsForAStalledPageStaysBoundedInOrderAndEndsWithTheLatest) {
  // One counter k runs across all names, so every payload is its emission index. For example, i =
  // 0 sends row 0, ladder 1 and tick 2, and i = 1 sends row 3. The page's order can then be
  // checked by k rising.
  constexpr int rows = 2000;
  std::atomic<bool> produced{false};
  std::atomic<std::size_t> most_pending{0}, most_waiting{0};
  std::thread producer;
  int last_emission = -1, last_ladder = -1;
  std::vector<int> ticks, row_emissions;
  // Started once the page has told it has stopped: everything below waits for the page.
  const auto produce = [&](wv::AppHandle app) {
    int k = 0;
    for (int i = 0; i < rows; ++i) {
      app.send_json("row", std::to_string(row_emissions.emplace_back(k++)), wv::Keep::last(200));
      if (i % 10 == 0) app.send_json("ladder", std::to_string(last_ladder = k++), wv::Keep::latest());
      if (i == rows / 2) app.send_json("status", std::to_string(k++), wv::Keep::latest());
      if (i % 500 == 0) app.emit_json("tick", std::to_string(ticks.emplace_back(k++)));
      most_pending = std::max(most_pending.load(), app.events_pending());
      most_waiting = std::max(most_waiting.load(), app.events_waiting());
    }
    last_emission = k - 1;
    produced = true;
  };
  // "stalled" starts the producer and resolves at once; every other name goes to the fixture
  // handler.
  Harness h(fixture_context(), [&](wv::Call& call) {
    if (call.name != "stalled") return fixture_handler(call);
    producer = std::thread(produce, call.app);
    call.reply.resolve(nullptr);
    return true;
  });
  h.wait_loaded();
  h.eval(R"JS(
    await window.tickReady;
    window.seen = [];
    for (const name of ['row', 'ladder', 'status'])
      await __BRIDGE__.listen(name, (e) => window.seen.push([name, e.payload]));
  )JS");
  h.timeout = 60s;
  h.eval(R"JS(setTimeout(() => {
    __BRIDGE__.invoke('stalled');
    const end = Date.now() + 3000;
    while (Date.now() < end) {}
  }, 0);)JS");
  // The main loop keeps running while the producer emits, since send_json never waits for the
  // page.
  ASSERT_TRUE(h.pump_until([&] { return produced.load(); }, 60s));
  producer.join();
  ASSERT_TRUE(h.wait_for_js("return window.seen.length > 0 && window.seen[window.seen.length - 1][1] === " +
                                std::to_string(last_emission) + ";",
                            60s));
  ASSERT_TRUE(h.pump_until([&] { return h.app().events_pending() == 0; }));
  h.timeout = 10s;

  // Pending events reach exactly the cap. What does not fit waits, bounded by 200 rows, one
  // ladder, one status and every tick.
  EXPECT_EQ(most_pending.load(), wv::AppHandle::max_events_pending);
  EXPECT_GT(most_waiting.load(), 0u);
  EXPECT_LE(most_waiting.load(), 200u + 2u + ticks.size());
  EXPECT_EQ(h.app().events_waiting(), 0u);

  const auto seen = h.eval("return window.seen;");
  std::vector<int> seen_rows;
  int previous = -1;
  json last_ladder_seen, status_seen;
  // Strictly rising payloads show that the order of emission held across all names, even where
  // older values were dropped.
  for (const auto& e : seen) {
    const int k = e[1].get<int>();
    ASSERT_GT(k, previous) << "out of order: " << e.dump();
    previous = k;
    if (e[0] == "row") seen_rows.push_back(k);
    if (e[0] == "ladder") last_ladder_seen = k;
    if (e[0] == "status") status_seen = k;
  }
  // The last ladder value arrives, and at least one status; the last 200 rows match the last 200
  // emitted.
  EXPECT_EQ(last_ladder_seen, last_ladder);
  EXPECT_FALSE(status_seen.is_null());
  // The tape's latest rows, all of them, in order.
  ASSERT_GE(seen_rows.size(), 200u);
  EXPECT_EQ(std::vector<int>(seen_rows.end() - 200, seen_rows.end()),
            std::vector<int>(row_emissions.end() - 200, row_emissions.end()));
  // Events that keep every one all arrive.
  EXPECT_EQ(h.eval("return window.ticks;"), json(ticks));
}

// What a page missed before it listened: the latest value of each name that keeps its latest,
// with the later values it listens to after it, so its order is the order of emission; names that
// keep rows or every event are not given again. A reloaded page gets them again.
TEST(ShellReplay, APageThatStartsListeningGetsTheLatestValuesItMissedInTheirOrder) {
  // alpha=2 replaces alpha=1, row keeps rows and gamma keeps every event, so neither of those two
  // is replayed.
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  auto app = h.app();
  app.send_json("alpha", "1", wv::Keep::latest());
  app.send_json("alpha", "2", wv::Keep::latest());
  app.send_json("row", "1", wv::Keep::last(200));
  app.emit_json("gamma", "1");
  app.send_json("beta", "3", wv::Keep::latest());
  h.pump();
  // Listens to beta, alpha, row and gamma in that order, then sends a marker tick and waits for
  // it, so everything replayed at listening has already arrived.
  const auto listen_and_mark = [&] {
    h.eval(R"JS(
      await window.tickReady;
      window.seen = [];
      const on = (name) => __BRIDGE__.listen(name, (e) => window.seen.push(name + '=' + e.payload));
      await on('beta'); await on('alpha'); await on('row'); await on('gamma');
    )JS");
    // Everything given at listening comes before an event emitted afterwards.
    app.emit_json("tick", "\"marker\"");
    return h.wait_for_js("return window.ticks.includes('marker');");
  };
  ASSERT_TRUE(listen_and_mark());
  // Listening to beta replays beta=3. Listening to alpha replays alpha=2 and then beta=3 again,
  // because beta=3 was emitted after alpha=2.
  EXPECT_EQ(h.eval("return window.seen;"), json({"beta=3", "alpha=2", "beta=3"}));

  app.send_json("alpha", "4", wv::Keep::latest());
  ASSERT_TRUE(h.wait_for_js("return window.seen.includes('alpha=4');"));

  h.eval("location.reload();");
  h.wait_next_load();
  ASSERT_TRUE(listen_and_mark());
  // After the reload, alpha=4 is newer than beta=3, so listening to alpha replays nothing after
  // it.
  EXPECT_EQ(h.eval("return window.seen;"), json({"beta=3", "alpha=4"}));
}

TEST_F(ShellPage, UnlistenStopsDelivery) {
  harness->eval(R"JS(
    window.tocks = [];
    window.stopTock = await __BRIDGE__.listen('tock', (e) => window.tocks.push(e.payload));
  )JS");
  harness->emit("tock", 1);
  ASSERT_TRUE(harness->wait_for_js("return window.tocks.length === 1;"));
  harness->eval("await window.tickReady; window.ticks.length = 0; window.stopTock();");
  harness->emit("tock", 2);
  harness->emit("tick", "marker");
  // The marker tick is emitted after tock 2 and waited for, so if tock 2 were still going to be
  // delivered it would already be there.
  ASSERT_TRUE(harness->wait_for_js("return window.ticks.length === 1;"));
  EXPECT_EQ(harness->eval("return window.tocks;"), json({1}));
}

TEST_F(ShellPage, KeyInputReachesThePage) {
  harness->eval(R"JS(
    window.keys = [];
    document.addEventListener('keydown', (e) => window.keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key));
    const input = document.createElement('input');
    input.id = 'field';
    document.body.appendChild(input);
    input.focus();
  )JS");
  // Typing reaches the focused input; keydown logs the Ctrl+w chord and Escape as well.
  harness->type_text("ab");
  harness->press_key(GDK_KEY_w, GDK_CONTROL_MASK);
  harness->press_key(GDK_KEY_Escape);
  ASSERT_TRUE(harness->wait_for_js("return window.keys.length === 4;"));
  EXPECT_EQ(harness->eval("return window.keys;"), json({"a", "b", "Ctrl+w", "Escape"}));
  EXPECT_EQ(harness->eval("return document.getElementById('field').value;"), "ab");
}

TEST_F(ShellPage, BridgeCannotBeReplacedByThePage) {
  // Both assignments must fail or have no effect: invoke is still a function afterwards.
  EXPECT_EQ(harness->eval(R"JS(
    try { window.__BRIDGE__ = {}; } catch (e) {}
    try { window.__BRIDGE__.invoke = null; } catch (e) {}
    return typeof window.__BRIDGE__.invoke;
  )JS"),
            "function");
}

TEST(ShellReload, AReloadedPageSubscribesAfreshAndGetsEachEventOnce) {
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  h.eval("await window.tickReady;");
  h.eval("location.reload();");
  h.wait_next_load();
  // After the reload the page has its own tick listener again, and the test adds a second one.
  // Each event reaches each listener exactly once: "one", "second", "marker", "second".
  h.eval("await window.tickReady; await window.__BRIDGE__.listen('tick', (e) => window.ticks.push('second'));");
  h.emit("tick", "one");
  ASSERT_TRUE(h.wait_for_js("return window.ticks.length >= 2;"));
  h.emit("tick", "marker");
  ASSERT_TRUE(h.wait_for_js("return window.ticks.length >= 4;"));
  EXPECT_EQ(h.eval("return window.ticks;"), json({"one", "second", "marker", "second"}));
  // inlineRuns at 1 shows the reload gave a fresh page rather than running the inline script a
  // second time.
  EXPECT_EQ(h.eval("return window.inlineRuns;"), 1);
}

// window.tickReady is the page's own listen call, so its rejection text shows whether the shell
// command was allowed. A permission for another window or another origin refuses every call. An
// empty command list still lets echo through.
TEST(ShellPermissions, CallsOutsideThePermissionListAreRefused) {
  struct Case {
    const char* name;
    wv::Permission permission;
    const char* program_command;
    const char* listen;
  } cases[] = {
      {"another window only", {{"other"}, {wv::page_origin}, {wv::listen_command}},
       "string:Command echo not allowed on window main", "string:Command shell:event|listen not allowed on window main"},
      {"a remote origin only", {{"main"}, {"https://example.com"}, {wv::listen_command}},
       "string:Command echo not allowed on window main", "string:Command shell:event|listen not allowed on window main"},
      {"no shell commands", {{"main"}, {wv::page_origin}, {}}, "resolved:{}",
       "string:Command shell:event|listen not allowed on window main"},
  };
  for (const auto& c : cases) {
    auto context = fixture_context();
    context.permissions = {c.permission};
    Harness h(context, fixture_handler);
    h.wait_loaded();
    const auto try_call = [&](const std::string& call) {
      return h.eval_text("try { return 'resolved:' + JSON.stringify(await " + call +
                         "); } catch (e) { return typeof e + ':' + e; }");
    };
    EXPECT_EQ(try_call("__BRIDGE__.invoke('echo', {})"), c.program_command) << c.name;
    EXPECT_EQ(try_call("window.tickReady"), c.listen) << c.name;
  }
}

// Window handles taken on another thread return nullopt on success. The changes take effect on the
// main loop, hence the pump. After close, main_window is empty and emit returns false.
TEST(ShellWindow, HandlesWorkFromOtherThreadsUntilTheWindowCloses) {
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  auto app = h.app();

  std::thread([app] {
    auto w = app.main_window();
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->set_always_on_top(true), std::nullopt);
    EXPECT_EQ(w->set_title("AAPL \u2014 Fixture"), std::nullopt);
  }).join();
  ASSERT_TRUE(h.pump_until([&] { return app.main_window()->title() == "AAPL \u2014 Fixture"; }));

  std::thread([app] { EXPECT_EQ(app.main_window()->close(), std::nullopt); }).join();
  ASSERT_TRUE(h.pump_until([&] { return h.application().all_windows_closed(); }));
  EXPECT_FALSE(app.main_window().has_value());
  EXPECT_FALSE(app.emit("tick", 1));
}

// A handle kept past the close reports "window `main` not found" as its error text instead of
// nullopt.
TEST(ShellWindow, ClosedWindowReportsErrors) {
  Harness h(fixture_context(), fixture_handler);
  h.wait_loaded();
  auto w = *h.app().main_window();
  EXPECT_EQ(w.close(), std::nullopt);
  ASSERT_TRUE(h.pump_until([&] { return h.application().all_windows_closed(); }));
  EXPECT_EQ(w.set_title("late"), "window `main` not found");
  EXPECT_EQ(w.set_always_on_top(true), "window `main` not found");
  EXPECT_EQ(w.close(), "window `main` not found");
}

// Software rendering is chosen unless the folder holds a render node such as renderD128. A card0
// alone, or no folder at all, means software. LIBGL_ALWAYS_SOFTWARE set to "1" or "TRUE" forces
// software, while "0" or an empty value does not. The variable is restored afterwards.
TEST(ShellRendering, CompositesOnlyWhereAGpuCanDrawThePage) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "shell-rendering";
  const char* saved_env = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  const std::optional<std::string> saved = saved_env ? std::optional<std::string>(saved_env) : std::nullopt;
  struct Case {
    std::vector<std::string> nodes;  // entries of the DRM folder; none: no folder at all
    const char* libgl_always_software;
    bool software;
  };
  const Case cases[] = {
      {{}, nullptr, true},
      {{"by-path"}, nullptr, true},
      {{"card0", "by-path"}, nullptr, true},  // display only (simpledrm, virtio without 3D)
      {{"card0", "renderD128"}, nullptr, false},
      {{"card0", "renderD128"}, "1", true},
      {{"card0", "renderD128"}, "TRUE", true},
      {{"card0", "renderD128"}, "0", false},
      {{"card0", "renderD128"}, "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    if (!c.nodes.empty()) std::filesystem::create_directories(dir);
    // Each node is written as a one-byte file, so the entry exists in the folder.
    for (const auto& n : c.nodes) std::ofstream(dir / n).put('\0');
    if (c.libgl_always_software) setenv("LIBGL_ALWAYS_SOFTWARE", c.libgl_always_software, 1);
    else unsetenv("LIBGL_ALWAYS_SOFTWARE");
    EXPECT_EQ(wv::software_rendering(dir), c.software)
        << testing::PrintToString(c.nodes) << " LIBGL_ALWAYS_SOFTWARE="
        << (c.libgl_always_software ? c.libgl_always_software : "(unset)");
  }
  if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved->c_str(), 1);
  else unsetenv("LIBGL_ALWAYS_SOFTWARE");
  std::filesystem::remove_all(dir);

  // The view the shell makes on this machine follows the same finding.
  Harness h(fixture_context(), fixture_handler);
  // The view's acceleration policy is NEVER when software rendering is found, and ALWAYS
  // otherwise.
  h.wait_loaded();
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(h.view())),
            wv::software_rendering() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

TEST(ShellState, ManagedStateKeepsTheFirstOfEachType) {
  // manage keeps the first value stored for each type: a second int returns false and leaves 1 in
  // place. try_state gives null for a type never managed.
  Harness h(fixture_context(), fixture_handler, [](wv::AppHandle app) { app.manage(std::make_shared<int>(1)); });
  auto app = h.app();
  EXPECT_EQ(*app.try_state<int>(), 1);
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app.try_state<int>(), 1);
  EXPECT_EQ(app.try_state<double>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<double>(2.5)));
}

}  // namespace
