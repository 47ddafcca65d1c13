#pragma once
// The backend's host and window interfaces over the web-view shell.
#include <memory>
#include <string>
#include <string_view>

#include "events.hpp"
#include "webview/webview.hpp"

namespace ladderline_gui {

// How the events of one name wait while the page is behind: trade rows keep the latest
// `tape_rows` (what the tape shows), every other event is one value and keeps its latest.
inline constexpr std::size_t tape_rows = 200;
ladderline::webview::Keep page_event_keep(std::string_view event);

// A host whose emit never waits: what waits for the page is bounded by page_event_keep.
HostHandle make_webview_host(ladderline::webview::AppHandle app);
std::shared_ptr<Window> make_webview_window(ladderline::webview::WindowHandle window);

// Answers a page call with a result that is already JSON text.
void resolve_json_text(const ladderline::webview::Reply& reply, const std::string& json);

}  // namespace ladderline_gui
