/*
 * Starts the desktop program in a fixed order. Logging comes first, so later failures are logged;
 * then the command line is read, then the saved settings and key. Next the webview context is
 * built on a separate large-stack thread, and the builder wires the set-up hook and the command
 * handler. A fatal start-up error prints to standard error and ends the process with code 101.
 */
#include "run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include <glib.h>

#include "app_config.hpp"
#include "log.hpp"

namespace ladderline_gui {
namespace {

namespace log = ladderline::log;
namespace wv = ladderline::webview;

// Flushes standard output first so earlier output comes before the error, then leaves with _Exit,
// which runs no destructors or exit handlers.
[[noreturn]] void fatal(const std::string& text) {
  std::fflush(stdout);
  std::cerr << text << std::endl;
  std::_Exit(101);
}

// GLib, GTK and WebKit report through GLib's structured log: same output, same level filter.
GLogWriterOutput forward_glib_log(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // A negative length marks a NUL-terminated value, as in GLib's structured log fields.
    const auto text = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text;
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text;
  }
  // Error and critical map to Error, warning to Warn, and message and info to Info; everything
  // else, debug included, is Debug.
  log::Level level = log::Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = log::Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) level = log::Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = log::Level::Info;
  if (log::enabled(level)) log::write(level, log::outside_text(domain), log::outside_text(message));
  // Reported as handled whether or not the level was enabled, so GLib does not also write the
  // message itself.
  return G_LOG_WRITER_HANDLED;
}

struct ContextThread {
  std::optional<wv::Context> context;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  // No exception may leave the thread function; an empty context is the failure signal the joining
  // side checks.
  try {
    out->context = build_context();
  } catch (...) {
    out->context.reset();
  }
  return nullptr;
}

// The context is built on its own thread with an 8 MiB stack, joined at once.
wv::Context build_context_on_thread() {
  constexpr std::size_t stack_size = 8 * 1024 * 1024;
  ContextThread result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  // If setting the stack size failed, no thread is created and rc carries that error to the fatal
  // message.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (!result.context) fatal("the generated application context failed during creation");
  return std::move(*result.context);
}

}  // namespace

std::variant<ladderline::config::Args, ladderline::config::Printed> read_command_line(int argc,
                                                                                     const char* const* argv) {
  auto outcome = ladderline::config::Args::command().parse(argc, argv);
  if (auto* args = std::get_if<ladderline::config::Args>(&outcome)) return std::move(*args);
  if (auto* printed = std::get_if<ladderline::config::Printed>(&outcome)) return std::move(*printed);
  return ladderline::config::Args::defaults();
}

StartupValues startup_values(const ladderline::config::Args& args, StartupSettings settings) {
  // The depth comes from the startup settings, where a saved depth wins over the option. The
  // symbol, the rows and the LULD flag come from the options alone.
  return {std::move(settings.settings), args.symbol, settings.depth, args.ibkr_rows, args.luld_enabled};
}

void install_logging(bool colour) {
  log::install(colour);
  g_log_set_writer_func(forward_glib_log, nullptr, nullptr);
}

void run(int argc, char** argv) {
  try {
    install_logging(log::colour_from_env());
  } catch (const std::exception& e) {
    fatal(e.what());
  }

  auto parsed = read_command_line(argc, argv);
  if (auto* printed = std::get_if<ladderline::config::Printed>(&parsed)) {
    std::fwrite(printed->text.data(), 1, printed->text.size(), stdout);
    std::fflush(stdout);
    // Help and version output ends the process with status 0 before any settings are read.
    std::exit(0);
  }
  const auto& args = std::get<ladderline::config::Args>(parsed);

  auto values = startup_values(args, read_startup_settings(args));
  log::info("ladderline_gui", "Starting Ladderline GUI ({})", product_name);

  wv::Builder builder;
  // The start-up values are moved into the hook, so the hook owns them.
  builder.setup([values = std::move(values)](wv::AppHandle app) mutable { setup_app_state(app, std::move(values)); })
      .invoke_handler(handle_command);

  auto context = build_context_on_thread();
  std::unique_ptr<wv::App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& e) {
    fatal(std::string("error while running Ladderline application: ") + e.what());
  }
  app->run();
}

}  // namespace ladderline_gui
