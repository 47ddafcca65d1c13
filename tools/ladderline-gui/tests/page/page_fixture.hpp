#pragma once
// One shell with the program's real page for the whole test program, a recording backend behind
// it, and a fixture that gives every test a freshly loaded page.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webview/testing/harness.hpp"

namespace page_test {

using nlohmann::json;
using Harness = ladderline::webview::testing::Harness;
using Clock = std::chrono::steady_clock;

struct Recorded {
  std::string name;
  json args;
  Clock::time_point at;
};

// Answers the page's commands as configured and records every call.
class FakeBackend {
 public:
  void reset();
  void answer(const std::string& name, json result) { results_[name] = std::move(result); }
  void fail(const std::string& name, std::string error) { errors_[name] = std::move(error); }
  // Calls of `name` stay unanswered until release() or reject().
  void hold(const std::string& name) { held_.insert(name); }
  void release(const std::string& name, const json& result);
  void reject(const std::string& name, const std::string& error);

  std::vector<json> args_of(std::string_view name) const;
  std::size_t count(std::string_view name) const { return args_of(name).size(); }
  const std::vector<Recorded>& calls() const { return calls_; }
  std::vector<std::string> names() const;

  bool handle(ladderline::webview::Call& call);

 private:
  std::vector<Recorded> calls_;
  std::map<std::string, json> results_;
  std::map<std::string, std::string> errors_;
  std::set<std::string> held_;
  std::multimap<std::string, ladderline::webview::Reply> pending_;
};

FakeBackend& backend();
Harness& harness();

// The state "get_state" answers unless a test says otherwise: a fresh start without a symbol.
json default_state();
json default_settings();

// A ladder level: price and its [exchange, size] pairs, largest first.
json level(double price, const std::vector<std::pair<std::string, long long>>& exchanges);
// A complete "depth-update" payload; `patch` replaces any of its keys.
json depth_update(json bids, json asks, const json& patch = json::object());

class PageTest : public testing::Test {
 protected:
  // A freshly loaded page at 760 x 450 with the default state.
  void SetUp() override;

  // Loads the page again, after a test changed what the backend answers at start.
  void reload();
  json js(std::string_view body) { return harness().eval(body); }
  std::string text(std::string_view selector);
  std::string cls(std::string_view selector);
  bool shown(std::string_view selector);
  void emit(std::string_view event, const json& payload) { harness().emit(event, payload); }
  void click(std::string_view selector);
  void focus(std::string_view selector);
  // A real key press and release through GTK to the element that has the focus.
  void key(unsigned keyval, unsigned modifiers = 0);
  void type(std::string_view ascii);
  // Waits until the backend has seen `n` calls of `name`.
  bool wait_calls(std::string_view name, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Lets the page run the callbacks of answered calls.
  void settle();
  void resize(int width, int height);
  // Alert texts the page showed during this test.
  std::vector<std::string> new_dialogs() const;

 private:
  std::size_t dialogs_before_ = 0;
};

}  // namespace page_test
