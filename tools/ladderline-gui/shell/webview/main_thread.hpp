#pragma once
// Carrying work to the GTK main thread in the order it was handed over.
#include <functional>

namespace ladderline::webview::main_thread {

// Marks the calling thread as the main thread (the one that initialised GTK).
void adopt();
bool is_current();
// Runs fn on the main thread: at once when called there, else queued (FIFO) and run by the
// default main context's loop.
void post(std::function<void()> fn);

}  // namespace ladderline::webview::main_thread
