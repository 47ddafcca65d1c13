#pragma once
// The backend's host and window interfaces over the web-view shell.
#include <memory>
#include <string>

#include "events.hpp"
#include "webview/webview.hpp"

namespace ladderline_gui {

HostHandle make_webview_host(ladderline::webview::AppHandle app);
std::shared_ptr<Window> make_webview_window(ladderline::webview::WindowHandle window);

// Answers a page call with a result that is already JSON text.
void resolve_json_text(const ladderline::webview::Reply& reply, const std::string& json);

}  // namespace ladderline_gui
