#pragma once
// Carrying work to the GTK main thread in the order it was handed over.
#include <functional>
#include <memory>

namespace ladderline::webview::main_thread {

// Marks the calling thread as the main thread (the one that initialised GTK).
void adopt();
bool is_current();
// Runs fn on the main thread: at once when called there, else queued (FIFO) and run by the
// default main context's loop.
void post(std::function<void()> fn);

// Queued work that later hand-overs can add to while it waits last in the queue.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual void run() = 0;
};
// Runs the batch on the main thread, as post() runs a function.
void post(std::shared_ptr<Batch> batch);
// When the work queued last is a batch that has not started, calls add(batch) with the queue
// locked and returns what add returns: whether it took its work into that batch. What joins
// there runs where the batch stands, after everything queued before it, so each thread's
// hand-overs keep their order.
bool join_last(const std::function<bool(Batch&)>& add);

}  // namespace ladderline::webview::main_thread
