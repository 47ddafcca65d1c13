#pragma once
// What waits for a page that has fallen behind. Each event name keeps every event, only its
// latest one, or its latest n; an event that replaces older ones of its name takes its place at
// the end, so what waits is always in the order of the newest emissions.
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ladderline::webview {

struct Keep {
  enum class Kind { Every, Latest, Last };
  Kind kind = Kind::Every;
  std::size_t most = 0;  // Last: how many of the name wait at most

  static constexpr Keep every() { return {}; }
  static constexpr Keep latest() { return {Kind::Latest, 1}; }
  static constexpr Keep last(std::size_t n) { return {Kind::Last, n < 1 ? 1 : n}; }
};

template <class T>
class Outbox {
 public:
  struct Entry {
    std::string name;
    T value;
  };

  void push(std::string_view name, T value, Keep keep) {
    entries_.push_back(Entry{std::string(name), std::move(value)});
    if (keep.kind == Keep::Kind::Every) return;
    auto& kept = kept_[std::string(name)];
    kept.push_back(std::prev(entries_.end()));
    while (kept.size() > keep.most) {
      entries_.erase(kept.front());
      kept.pop_front();
    }
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The entry that waited longest.
  Entry pop() {
    const auto first = entries_.begin();
    if (const auto it = kept_.find(first->name); it != kept_.end() && it->second.front() == first) {
      it->second.pop_front();
      if (it->second.empty()) kept_.erase(it);
    }
    Entry e = std::move(*first);
    entries_.erase(first);
    return e;
  }

 private:
  std::list<Entry> entries_;
  // For each name that does not keep every event: its waiting entries, oldest first.
  std::map<std::string, std::deque<typename std::list<Entry>::iterator>, std::less<>> kept_;
};

}  // namespace ladderline::webview
