#pragma once
#include <filesystem>

namespace ladderline::webview {

// True when WebKit could composite only through a software GL: no DRM render node in `dri_dir`
// (no GPU the web process can draw with, as under Xvfb, VNC or on a VPS), or Mesa told to render
// in software. There the compositor costs the web process several times the page's own work, so
// the shell draws the page without it; with a GPU, WebKit's default stays.
bool software_rendering(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace ladderline::webview
