/*
 * Adapts the web-view shell's app and window handles to the backend's Host and Window interfaces.
 * WebviewHost::emit hands each event straight to send_json with the keep rule from
 * page_event_keep, so its coroutine finishes without suspending and returns send_json's answer.
 * window wraps a handle for an open label, and make_webview_host and make_webview_window build the
 * two adapters from raw shell handles.
 */
#include "webview_host.hpp"

namespace ladderline_gui {

namespace wv = ladderline::webview;

namespace {

class WebviewWindow final : public Window {
 public:
  explicit WebviewWindow(wv::WindowHandle w) : w_(std::move(w)) {}
  std::optional<std::string> set_title(const std::string& title) override { return w_.set_title(title); }
  std::optional<std::string> set_always_on_top(bool enabled) override { return w_.set_always_on_top(enabled); }
  std::optional<std::string> close() override { return w_.close(); }

 private:
  wv::WindowHandle w_;
};

class WebviewHost final : public Host {
 public:
  explicit WebviewHost(wv::AppHandle app) : app_(std::move(app)) {}

  ladderline::runtime::Awaitable<bool> emit(std::string_view event, std::string json) override {
    co_return app_.send_json(event, std::move(json), page_event_keep(event));
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto w = app_.get_window(label);
    // A label that is not open gives a null window rather than a wrapper.
    if (!w) return nullptr;
    return std::make_shared<WebviewWindow>(std::move(*w));
  }

 private:
  wv::AppHandle app_;
};

}  // namespace

wv::Keep page_event_keep(std::string_view event) {
  // Example: "trade-update" keeps its last 200 queued values while the page is behind, and any
  // other name keeps only its newest one.
  return event == "trade-update" ? wv::Keep::last(tape_rows) : wv::Keep::latest();
}

HostHandle make_webview_host(wv::AppHandle app) { return std::make_shared<WebviewHost>(std::move(app)); }

std::shared_ptr<Window> make_webview_window(wv::WindowHandle window) {
  return std::make_shared<WebviewWindow>(std::move(window));
}

void resolve_json_text(const wv::Reply& reply, const std::string& json) { reply.resolve_json(json); }

}  // namespace ladderline_gui
