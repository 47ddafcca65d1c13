// renderBook of 50 levels a side with 3 exchange pairs each (150 rows), timed with
// performance.now() inside the real page, against the 2 ms an update may take; beside it the
// same with the layout the swap causes, and the whole "depth-update" handler.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app_config.hpp"
#include "webview/testing/harness.hpp"

namespace {

namespace wv = ladderline::webview;
using nlohmann::json;
using wv::testing::Harness;

constexpr double goal_ms = 2.0;

Harness* page = nullptr;

bool startup_handler(wv::Call& call) {
  if (call.name == "get_version") {
    call.reply.resolve("0.9.153 (00000000)");
  } else if (call.name == "get_state") {
    call.reply.resolve({{"symbol", nullptr}, {"connected", false}, {"depth", 50}, {"ibkr_rows", 10},
                        {"company_info", nullptr}, {"stats_visible", true}, {"always_on_top", false}});
  } else {
    call.reply.resolve(nullptr);
  }
  return true;
}

// Two ladders that differ in every price and size, so each call draws new content.
json ladder(int shift) {
  const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE"};
  json bids = json::array(), asks = json::array();
  for (int i = 0; i < 50; ++i) {
    json b = json::array(), a = json::array();
    for (int j = 0; j < 3; ++j) {
      b.push_back({venues[(i + j + shift) % 7], 900 - 100 * j + shift});
      a.push_back({venues[(i + j + 3 + shift) % 7], 800 - 100 * j + shift});
    }
    bids.push_back({{"price", 25.0 - i * 0.01 - shift * 0.01}, {"total_size", 2100}, {"exchanges", b}});
    asks.push_back({{"price", 25.01 + i * 0.01 + shift * 0.01}, {"total_size", 1800}, {"exchanges", a}});
  }
  return {{"bids", bids}, {"asks", asks}, {"spread", 0.01}, {"best_bid", 25.0}, {"best_ask", 25.01},
          {"update_count", 1}, {"pressure", 1.1}, {"pressure_z", 0.4}, {"cum100", 3.2}, {"cum20", 0.7},
          {"cum5", -0.2}, {"upticks", 5}, {"downticks", 2}, {"total_volume", 1500000.0}, {"vwap", 25.004}};
}

// Runs `body` (with `d`, the ladder of this call) `calls` times in the page; mean ms per call.
double time_in_page(const std::string& body, int calls) {
  const std::string script = "const t0 = performance.now();"
                             "for (let i = 0; i < " + std::to_string(calls) + "; i++) {"
                             "  const d = window.__ladders[i % 2];" + body + "}"
                             "return (performance.now() - t0) / " + std::to_string(calls) + ";";
  return page->eval(script).get<double>();
}

const std::map<std::string, std::string> variants = {
    {"renderBook", "renderBook(d.bids, d.asks);"},
    // The layout the swap causes, which the page pays before the next frame.
    {"renderBook+layout", "renderBook(d.bids, d.asks); document.body.offsetHeight;"},
    // The whole "depth-update" handler: ladder, top of book, footer, statistics, layout.
    {"depth-update+layout", "onDepthUpdate(d); document.body.offsetHeight;"},
};

std::map<std::string, double> mean_ms;

void BM_Page(benchmark::State& state, const std::string& name) {
  const std::string& body = variants.at(name);
  constexpr int calls = 10;
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const double ms = time_in_page(body, calls);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++n;
  }
  state.counters["rows"] = page->eval("return document.getElementById('book-body').rows.length;").get<double>();
  if (n) mean_ms[name] = total / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto harness = std::make_unique<Harness>(ladderline_gui::build_context(), startup_handler);
  page = harness.get();
  page->wait_loaded();
  page->wait_for_js("return document.getElementById('version-badge').textContent !== '';");
  page->eval("window.__ladders = [" + ladder(0).dump() + ", " + ladder(1).dump() + "];");
  time_in_page(variants.at("renderBook+layout"), 20);  // warm the page's code and styles

  for (const auto& [name, body] : variants)
    benchmark::RegisterBenchmark(("BM_Page/" + name).c_str(), BM_Page, name)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [name, ms] : mean_ms)
    std::printf("%s, 50 levels x 3 pairs a side (150 rows): %.3f ms per update\n", name.c_str(), ms);
  if (mean_ms.count("renderBook")) {
    const double render = mean_ms["renderBook"];
    std::printf("ratio renderBook/goal of %.0f ms: %.3f\n", goal_ms, render / goal_ms);
    for (const char* name : {"renderBook+layout", "depth-update+layout"})
      if (mean_ms.count(name)) std::printf("ratio %s/renderBook: %.3f\n", name, mean_ms[name] / render);
  }
  harness.reset();
  return 0;
}
