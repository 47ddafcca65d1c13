#pragma once
// The application context the shell is built from: identity, the window "main", the embedded
// page with its security policy, the page's permissions and the window icon.
#include <cstdint>
#include <span>

#include "webview/context.hpp"

namespace ladderline_gui {

inline constexpr const char* product_name = "Ladderline";
inline constexpr const char* app_version = "0.9.0";
inline constexpr const char* app_identifier = "com.quillmere.ladderline";
inline constexpr const char* package_name = "ladderline-gui";
inline constexpr const char* configured_csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// Built by the build from ../src and icons/32x32.rgba.
const ladderline::webview::EmbeddedPage& embedded_page();
std::span<const std::uint8_t> window_icon_rgba();

// Holds constants only; cannot fail on any input.
ladderline::webview::Context build_context();

}  // namespace ladderline_gui
