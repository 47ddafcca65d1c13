// page_shots: draws the page through a fixed sequence of events in the real web view and saves a
// PNG of each step, or compares each step with the PNGs of an earlier run, so that a change to the
// page that must not change what is drawn can be checked pixel for pixel. Needs a display.
//   page_shots [--page DIR] OUT                          write OUT/<step>.png
//   page_shots [--page DIR] --compare REF [--tolerance N] OUT
//        write OUT/<step>.png and compare with REF/<step>.png; differing steps also get
//        OUT/<step>.diff.png (differing pixels in magenta); exit status 1 when any step differs
//   --screen              take each step from what the X server shows of the window, not from the
//                         web view's own snapshot, so the way frames reach the screen is compared too
//   --compositing always|never   the web view's hardware-acceleration policy for the run
// --page takes index.html, main.js and styles.css from DIR instead of the page built in, so two
// versions of the page are drawn by the same program (tests/page-shots/page-shots-compare).
// --tolerance N accepts a channel that differs by at most N (0: exact). Scrollbars are the classic
// kind here, so that nothing on the page moves on a clock of its own.
#include <brotli/encode.h>
#include <cairo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "embed/page_scan.hpp"
#include "webview/testing/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ladderline::webview;
using nlohmann::json;
using wv::testing::Harness;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page as the build would embed it, from files on disk.
wv::EmbeddedPage page_from(const fs::path& dir) {
  static std::deque<std::vector<std::uint8_t>> packed;  // the page's files point into these
  wv::EmbeddedPage page;
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html"}, {"main.js", "text/javascript"}, {"styles.css", "text/css"}};
  for (const auto& [name, mime] : files) {
    const auto data = read_file(dir / name);
    auto& out = packed.emplace_back(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
      throw std::runtime_error("cannot compress " + std::string(name));
    wv::EmbeddedFile f{std::string("/") + name, mime, std::span<const std::uint8_t>(out.data(), size), data.size(), {}};
    if (ladderline::embed::is_html(name))
      for (const auto& script : ladderline::embed::inline_scripts(data))
        f.inline_script_hashes.push_back(ladderline::embed::csp_hash(script));
    if (std::string_view(name) == "main.js") page.script_file_hash = ladderline::embed::csp_hash(data);
    page.files.push_back(std::move(f));
  }
  return page;
}

bool handler(wv::Call& call) {
  if (call.name == "get_version") {
    call.reply.resolve("0.9.153 (0123abcd)");
  } else if (call.name == "get_state") {
    call.reply.resolve({{"symbol", nullptr}, {"connected", false}, {"depth", 20}, {"ibkr_rows", 10},
                        {"company_info", nullptr}, {"stats_visible", true}, {"always_on_top", false}});
  } else {
    call.reply.resolve(nullptr);
  }
  return true;
}

// A $411 stock with 7-digit sizes: level i of a side, its venues largest first; every fifth level
// has none, every seventh one unnamed venue (drawn as L1).
json side(double best, double step, int levels, int shift) {
  static const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", "BYX"};
  json out = json::array();
  for (int i = 0; i < levels; ++i) {
    json pairs = json::array();
    const int n = (i + shift) % 5 == 4 ? 0 : 1 + (i * 7 + shift) % 3;
    long long total = 0;
    for (int j = 0; j < n; ++j) {
      const long long size = 2400000 - 310000LL * j - 9137LL * ((i * 13 + shift * 5) % 97);
      const std::string venue = (i + j + shift) % 7 == 3 ? "" : venues[(i * 3 + j + shift) % 8];
      pairs.push_back({venue, size});
      total += size;
    }
    out.push_back({{"price", best + step * i}, {"total_size", total}, {"exchanges", pairs}});
  }
  return out;
}

json depth(int shift, int levels, const json& patch) {
  const double bid = 411.25 - 0.01 * shift;
  json d = {{"bids", side(bid, -0.01, levels, shift)}, {"asks", side(bid + 0.02, 0.01, levels, shift + 1)},
            {"spread", 0.02}, {"best_bid", bid}, {"best_ask", bid + 0.02}, {"update_count", 1000 + shift},
            {"pressure", 1.12}, {"pressure_z", 1.37}, {"cum100", 3.2}, {"cum20", 0.51}, {"cum5", -0.8},
            {"upticks", 9}, {"downticks", 4}, {"total_volume", 12345678.0}, {"vwap", 411.1834}};
  for (const auto& [k, v] : patch.items()) d[k] = v;
  return d;
}

json trade(int i) {
  static const char* venues[] = {"NSDQ", "ARCA", "", "EDGX", "IEX"};
  const int pattern[] = {0, 1, 1, -1, 2, 0, -2, 1};
  const double price = 411.24 + 0.01 * pattern[i % 8] + 0.01 * (i / 40);
  json t = {{"time", fmt::format("09:{:02}:{:02}", 30 + i / 60, i % 60)}, {"price", price}, {"size", 100 + (i * 7919) % 2400000}};
  if (i % 11 != 10) t["exchange"] = venues[i % 5];
  return t;
}

// Each event is drawn in a frame of its own: how WebKit rounds an incremental layout depends on
// which events share a frame, and that must not differ between two runs.
void emit(Harness& h, std::string_view event, const json& payload) {
  h.emit(event, payload);
  h.eval("await new Promise(function (r) { requestAnimationFrame(function () { setTimeout(r, 0); }); });");
}

struct Step {
  std::string name;
  std::function<void(Harness&)> run;
};

void trades(Harness& h, int from, int count) {
  for (int i = from; i < from + count; ++i) emit(h, "trade-update", trade(i));
}

void resize(Harness& h, int width, int height) {
  gtk_window_resize(h.window(), width, height);
  const auto check = "return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height) + ";";
  if (!h.wait_for_js(check)) throw std::runtime_error("the window did not reach its size");
}

const std::vector<Step> steps = {
    {"01-loaded", [](Harness&) {}},
    {"02-connected",
     [](Harness& h) {
       emit(h, "connection-status", {{"connected", true}, {"protocol", "ws"}, {"ibkr_rows", 10}});
       emit(h, "feed-status", {{"symbol", nullptr}, {"live", true}});
       emit(h, "company-info", {{"long_name", "Quillmere Holdings Inc"}, {"industry", "Technology"},
                               {"category", "Semiconductors"}});
     }},
    {"03-depth", [](Harness& h) { emit(h, "depth-update", depth(0, 20, json::object())); }},
    {"04-trades", [](Harness& h) { trades(h, 0, 14); }},
    {"05-depth-bear",
     [](Harness& h) {
       emit(h, "depth-update", depth(3, 20,
                                    {{"pressure", 0.91}, {"pressure_z", nullptr}, {"cum100", -2.4}, {"cum20", 0.5},
                                     {"cum5", 0.0}, {"upticks", 2}, {"downticks", 7}, {"total_volume", 0.0}}));
     }},
    {"06-luld-status",
     [](Harness& h) {
       emit(h, "luld-connection-status", {{"connected", true}});
       emit(h, "luld-update", {{"symbol", "QLMR"}, {"limit_up", 431.85}, {"limit_down", 390.65}, {"indicator", 1}});
       emit(h, "depth-status", "Simulated depth: 1000 steps");
       emit(h, "depth-update", depth(4, 20, {{"pressure", 1.0}, {"pressure_z", -1.5}, {"total_volume", 999999.0}}));
     }},
    {"07-tape-trimmed",
     [](Harness& h) {
       trades(h, 14, 230);
       emit(h, "depth-update", depth(5, 20, {{"spread", 1.25}, {"best_ask", 412.48}, {"update_count", 1999999}}));
     }},
    {"08-one-side",
     [](Harness& h) {
       auto d = depth(6, 12, {{"spread", nullptr}, {"best_ask", nullptr}, {"vwap", 0.0}, {"pressure_z", 0.0}});
       d["asks"] = json::array();
       emit(h, "depth-update", d);
       emit(h, "depth-status", "");
       emit(h, "luld-connection-status", {{"connected", false}});
     }},
    {"09-unchanged-repeat",
     [](Harness& h) {
       auto d = depth(6, 12, {{"spread", nullptr}, {"best_ask", nullptr}, {"vwap", 0.0}, {"pressure_z", 0.0}});
       d["asks"] = json::array();
       emit(h, "depth-update", d);
       emit(h, "trade-update", trade(244));
     }},
    {"10-small-window",
     [](Harness& h) {
       resize(h, 500, 300);
       emit(h, "depth-update", depth(7, 20, {{"spread", 0.0001}, {"best_bid", 0.9876}, {"best_ask", 0.9877}}));
       trades(h, 245, 3);
     }},
    {"11-disconnected",
     [](Harness& h) {
       resize(h, 760, 450);
       emit(h, "connection-status", {{"connected", false}, {"protocol", nullptr}, {"ibkr_rows", 10}});
     }},
};

struct Image {
  int width = 0, height = 0, stride = 0;
  cairo_surface_t* surface = nullptr;
  explicit Image(const fs::path& path) {
    surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot read " + path.string());
    cairo_surface_flush(surface);
    width = cairo_image_surface_get_width(surface);
    height = cairo_image_surface_get_height(surface);
    stride = cairo_image_surface_get_stride(surface);
  }
  ~Image() { cairo_surface_destroy(surface); }
  std::uint32_t* row(int y) const {
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface) + static_cast<std::ptrdiff_t>(y) * stride);
  }
};

int channel_delta(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8)
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)));
  return worst;
}

// Differing pixels of `now` against `ref`; writes `diff` when there are any. -1: sizes differ.
long compare(const fs::path& ref, const fs::path& now, const fs::path& diff, int tolerance, int& worst) {
  Image a(ref), b(now);
  worst = 0;
  if (a.width != b.width || a.height != b.height) return -1;
  long count = 0;
  for (int y = 0; y < a.height; ++y) {
    std::uint32_t* ra = a.row(y);
    std::uint32_t* rb = b.row(y);
    for (int x = 0; x < a.width; ++x) {
      const int d = channel_delta(ra[x], rb[x]);
      worst = std::max(worst, d);
      if (d > tolerance) {
        ++count;
        rb[x] = 0xffff00ff;
      } else {
        rb[x] = 0xff000000 | ((rb[x] >> 2) & 0x3f3f3f);
      }
    }
  }
  if (count) {
    cairo_surface_mark_dirty(b.surface);
    cairo_surface_write_to_png(b.surface, diff.c_str());
  }
  return count;
}

// What the X server shows of the window once it has not changed for 0.7 s: a frame reaches the
// screen some time after the page has drawn it, and through another path with compositing on;
// the wait is longer than a caret's blink, so a caret still shown cannot pass for a still screen.
void screen_png(Harness& h, const fs::path& path) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(h.window()));
  const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  GdkPixbuf* last = nullptr;
  int same = 0;
  for (int tries = 0; tries < 300 && same < 14; ++tries) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    h.pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    GdkPixbuf* now = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    if (!now) throw std::runtime_error("cannot read the window from the X server");
    const bool equal = last && gdk_pixbuf_get_byte_length(now) == gdk_pixbuf_get_byte_length(last) &&
                       std::memcmp(gdk_pixbuf_read_pixels(now), gdk_pixbuf_read_pixels(last), gdk_pixbuf_get_byte_length(now)) == 0;
    same = equal ? same + 1 : 0;
    if (last) g_object_unref(last);
    last = now;
  }
  if (same < 14) throw std::runtime_error("the window never stopped changing");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, last, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  g_object_unref(last);
  const auto status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path.string());
}

int usage() {
  std::cerr << "usage: page_shots [--page DIR] [--screen] [--compositing always|never] [--compare REF [--tolerance N]] OUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path page_dir, ref, out;
  int tolerance = 0;
  bool screen = false;
  std::string compositing;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--screen") {
      screen = true;
    } else if ((a == "--page" || a == "--compare" || a == "--tolerance" || a == "--compositing") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--page") page_dir = v;
      else if (a == "--compare") ref = v;
      else if (a == "--compositing") compositing = v;
      else tolerance = std::stoi(v);
    } else if (!a.starts_with("-") && out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  if (out.empty() || (!compositing.empty() && compositing != "always" && compositing != "never")) return usage();
  // Overlay scrollbars fade in and out on a clock of their own; classic ones are drawn the same
  // every run.
  setenv("GTK_OVERLAY_SCROLLING", "0", 1);
  try {
    auto context = ladderline_gui::build_context();
    if (!page_dir.empty()) context.page = page_from(page_dir);
    fs::create_directories(out);
    Harness h(std::move(context), handler);
    h.wait_loaded();
    if (!compositing.empty())
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(h.view()),
                                                       compositing == "always" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Started: both answers of its start applied (the version, and the state's depth of 20).
    if (!h.wait_for_js("return document.getElementById('version-badge').textContent !== '' && "
                       "document.getElementById('depth-value').textContent === '20';"))
      throw std::runtime_error("the page did not start");
    resize(h, 760, 450);
    int differing = 0;
    for (const auto& step : steps) {
      step.run(h);
      // No caret: its blinking would make two runs differ.
      h.eval("if (document.activeElement) document.activeElement.blur();");
      const auto png = out / (step.name + ".png");
      if (screen) screen_png(h, png);
      else h.snapshot_png(png);
      if (ref.empty()) continue;
      int worst = 0;
      const long n = compare(ref / (step.name + ".png"), png, out / (step.name + ".diff.png"), tolerance, worst);
      if (n == 0) {
        std::printf("same %s (largest channel difference %d)\n", step.name.c_str(), worst);
      } else {
        ++differing;
        if (n < 0) std::printf("DIFFERS %s: sizes differ\n", step.name.c_str());
        else std::printf("DIFFERS %s: %ld pixels beyond %d\n", step.name.c_str(), n, tolerance);
      }
    }
    if (!ref.empty()) std::printf("page_shots: %zu steps, %d differ\n", steps.size(), differing);
    return differing ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_shots: %s\n", e.what());
    return 1;
  }
}
