#pragma once
// A host that records every event and window operation instead of showing them, so the backend
// runs without a window.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.hpp"
#include "webview/outbox.hpp"
#include "webview_host.hpp"

namespace ladderline_gui::testing {

struct RecordedEvent {
  std::string name;
  std::string json;
};

class RecordingWindow final : public Window {
 public:
  std::optional<std::string> set_title(const std::string& title) override {
    std::lock_guard lock(mutex_);
    if (throws_) throw std::runtime_error(*throws_);
    titles_.push_back(title);
    return std::nullopt;
  }
  std::optional<std::string> set_always_on_top(bool enabled) override {
    std::lock_guard lock(mutex_);
    if (throws_) throw std::runtime_error(*throws_);
    always_on_top_.push_back(enabled);
    return refuse_ ? std::optional<std::string>("window refused") : std::nullopt;
  }
  std::optional<std::string> close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    return refuse_ ? std::optional<std::string>("window refused") : std::nullopt;
  }

  void refuse(bool r) {
    std::lock_guard lock(mutex_);
    refuse_ = r;
  }
  // From now on the title and the layer calls throw this text, as a failing window layer might.
  void throw_from_calls(std::string what) {
    std::lock_guard lock(mutex_);
    throws_ = std::move(what);
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<bool> always_on_top() const {
    std::lock_guard lock(mutex_);
    return always_on_top_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
  std::vector<bool> always_on_top_;
  int closes_ = 0;
  bool refuse_ = false;
  std::optional<std::string> throws_;
};

class RecordingHost final : public Host {
 public:
  RecordingHost() : main_(std::make_shared<RecordingWindow>()) {}

  ladderline::runtime::Awaitable<bool> emit(std::string_view event, std::string json) override {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        // A held host is a page that has fallen behind: what waits for it is bounded as the
        // shell bounds it, and the emit goes on at once.
        waiting_.push(event, std::move(json), page_event_keep(event));
        ++emitted_while_held_;
        most_waiting_ = std::max(most_waiting_, waiting_.size());
      } else {
        events_.push_back({std::string(event), std::move(json)});
      }
    }
    cv_.notify_all();
    co_return true;
  }
  // Holding back the page: events wait; letting go hands them over in their order.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
      while (!held && !waiting_.empty()) {
        auto e = waiting_.pop();
        events_.push_back({std::move(e.name), std::move(e.value)});
      }
    }
    cv_.notify_all();
  }
  std::size_t most_waiting() const {
    std::lock_guard lock(mutex_);
    return most_waiting_;
  }
  // Waits until `n` events have been emitted while held.
  bool wait_emitted_while_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return emitted_while_held_ >= n; });
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (label == "main" && has_main_) return main_;
    return nullptr;
  }

  std::shared_ptr<RecordingWindow> main() const { return main_; }
  void remove_main_window() {
    std::lock_guard lock(mutex_);
    has_main_ = false;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Payloads of the events of that name, parsed, in order.
  std::vector<nlohmann::ordered_json> named(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(nlohmann::ordered_json::parse(e.json));
    return out;
  }
  std::vector<std::string> raw(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.json);
    return out;
  }
  std::size_t count(std::string_view name) const { return raw(name).size(); }
  // Waits until at least `n` events of that name have been emitted.
  bool wait_for(std::string_view name, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (const auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }
  // Waits until an event of that name carries a payload `matches` accepts, and returns it.
  template <class Pred>
  std::optional<nlohmann::ordered_json> wait_for_payload(std::string_view name, Pred matches,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::optional<nlohmann::ordered_json> found;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name != name) continue;
        auto payload = nlohmann::ordered_json::parse(e.json);
        if (matches(payload)) {
          found = std::move(payload);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::shared_ptr<RecordingWindow> main_;
  bool has_main_ = true;
  bool held_ = false;
  ladderline::webview::Outbox<std::string> waiting_;
  std::size_t emitted_while_held_ = 0;
  std::size_t most_waiting_ = 0;
};

}  // namespace ladderline_gui::testing
