/*
 * Builds the webview context: identity and package data, one main window of 760 by 450 with a 500
 * by 300 minimum, the configured content policy, the embedded page, the window icon, and a
 * permission that lets the main window's page listen to and unlisten from events.
 */
#include "app_config.hpp"

namespace ladderline_gui {

namespace wv = ladderline::webview;

wv::Context build_context() {
  wv::Context c;
  c.identity = {product_name, app_version, app_identifier};
  c.package = {package_name, product_name, app_version,
               {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"}};

  wv::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = product_name;
  main.inner_size = {760, 450};
  main.min_inner_size = wv::Size{500, 300};
  c.windows.push_back(main);

  c.csp = configured_csp;
  c.global_page_object = true;
  c.page = embedded_page();
  // The page needs event subscription beyond the program's own commands; nothing else.
  c.permissions.push_back({{"main"}, {wv::page_origin}, {wv::listen_command, wv::unlisten_command}});
  c.icon = {32, 32, window_icon_rgba()};
  return c;
}

}  // namespace ladderline_gui
