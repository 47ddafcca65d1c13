#pragma once
// The GTK and WebKit objects behind a window (main thread only): for the test harness and for
// code that needs a widget the shell does not wrap.
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webview/webview.hpp"

namespace ladderline::webview {

// Null when the window does not exist (any more).
GtkWindow* native_window(const AppHandle& app, std::string_view label = "main");
WebKitWebView* native_view(const AppHandle& app, std::string_view label = "main");

}  // namespace ladderline::webview
