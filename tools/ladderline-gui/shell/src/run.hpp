#pragma once
// Start-up of the desktop program: logging, options, settings, key, the shell and its loop.
#include <variant>

#include "config.hpp"
#include "settings.hpp"
#include "setup.hpp"

namespace ladderline_gui {

// Performs start-up and runs the event loop; ends only by ending the process (0 when the window
// closes or after help/version, 101 on a fatal start-up error).
[[noreturn]] void run(int argc, char** argv);

// The process-wide logger on standard output, with GLib's log (GTK, WebKit) forwarded into it.
// Throws std::runtime_error "Unable to install global subscriber" when one is installed already.
void install_logging(bool colour);

// The options, or the help/version text to print before exiting; any other parse error gives the
// defaults, symbol included.
std::variant<ladderline::config::Args, ladderline::config::Printed> read_command_line(int argc,
                                                                                     const char* const* argv);

// The values handed to the set-up hook.
StartupValues startup_values(const ladderline::config::Args& args, StartupSettings settings);

}  // namespace ladderline_gui
