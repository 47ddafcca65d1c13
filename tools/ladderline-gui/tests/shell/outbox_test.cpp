// What waits for a page that is behind: which events are kept, and in what order they go.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webview/outbox.hpp"

namespace {

using ladderline::webview::Keep;
using ladderline::webview::Outbox;

struct Push {
  const char* name;
  const char* value;
  Keep keep;
};

std::vector<std::string> drained(Outbox<std::string>& box) {
  std::vector<std::string> out;
  while (!box.empty()) {
    auto e = box.pop();
    out.push_back(e.name + "=" + e.value);
  }
  return out;
}

TEST(Outbox, KeepsWhatEachNameKeepsInTheOrderOfTheNewestEmissions) {
  const Keep latest = Keep::latest(), every = Keep::every(), last2 = Keep::last(2);
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<std::string> out;
  } cases[] = {
      {"a newer value replaces the older one and takes its place at the end",
       {{"ladder", "1", latest}, {"status", "on", latest}, {"ladder", "2", latest}},
       {"status=on", "ladder=2"}},
      // A ladder of the old symbol never overtakes the new symbol's status, nor its own ladder.
      {"a change of symbol stays ahead of the new symbol's data",
       {{"ladder", "old", latest}, {"status", "new", latest}, {"ladder", "new", latest}},
       {"status=new", "ladder=new"}},
      {"rows keep their latest n in order, at their own places",
       {{"row", "1", last2}, {"ladder", "1", latest}, {"row", "2", last2}, {"row", "3", last2},
        {"ladder", "2", latest}, {"row", "4", last2}},
       {"row=3", "ladder=2", "row=4"}},
      {"events that keep every one are never dropped or moved",
       {{"tick", "1", every}, {"ladder", "1", latest}, {"tick", "2", every}, {"ladder", "2", latest},
        {"tick", "3", every}},
       {"tick=1", "tick=2", "ladder=2", "tick=3"}},
      {"names are told apart", {{"a", "1", latest}, {"b", "1", latest}, {"a-b", "1", latest}},
       {"a=1", "b=1", "a-b=1"}},
  };
  for (const auto& c : cases) {
    Outbox<std::string> box;
    for (const auto& p : c.pushes) box.push(p.name, p.value, p.keep);
    EXPECT_EQ(box.size(), c.out.size()) << c.what;
    EXPECT_EQ(drained(box), c.out) << c.what;
  }
}

// A long run stays bounded, and taking from the front while pushing keeps the rules.
TEST(Outbox, AFloodStaysBoundedAndTakingWhilePushingLosesNoLatestValue) {
  Outbox<std::string> box;
  std::vector<std::string> taken;
  for (int i = 0; i < 100000; ++i) {
    box.push("row", std::to_string(i), Keep::last(200));
    if (i % 10 == 0) box.push("ladder", std::to_string(i), Keep::latest());
    if (i % 1000 == 999) box.push("status", std::to_string(i), Keep::latest());
    ASSERT_LE(box.size(), 202u);
    if (i % 7 == 0) {
      auto e = box.pop();
      taken.push_back(e.name + "=" + e.value);
    }
  }
  for (auto& rest : drained(box)) taken.push_back(rest);
  // Rows in order, ending with the last 200.
  std::vector<int> rows;
  for (const auto& t : taken)
    if (t.rfind("row=", 0) == 0) rows.push_back(std::stoi(t.substr(4)));
  ASSERT_GE(rows.size(), 200u);
  for (std::size_t k = 1; k < rows.size(); ++k) ASSERT_LT(rows[k - 1], rows[k]);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(rows[rows.size() - 200 + k], 99800 + k);
  // What was pushed last goes last.
  EXPECT_EQ(std::vector<std::string>(taken.end() - 2, taken.end()),
            (std::vector<std::string>{"row=99999", "status=99999"}));
  // The latest of each value is the last of its name to go.
  const auto last_of = [&](const std::string& name) {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
      if (it->rfind(name + "=", 0) == 0) return *it;
    return std::string();
  };
  EXPECT_EQ(last_of("ladder"), "ladder=99990");
  EXPECT_EQ(last_of("status"), "status=99999");
}

}  // namespace
