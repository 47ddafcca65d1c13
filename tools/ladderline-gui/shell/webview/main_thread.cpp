#include "webview/main_thread.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>

namespace ladderline::webview::main_thread {
namespace {

struct Work {
  std::function<void()> fn;
  std::shared_ptr<Batch> batch;  // set instead of fn

  void run() {
    if (batch) {
      batch->run();
    } else {
      fn();
    }
  }
};

std::atomic<std::thread::id> main_id{};
std::mutex queue_mutex;
std::deque<Work> queue;
bool drain_scheduled = false;

// Work taken per dispatch: the loop gets back to input and painting between slices, however much
// other threads keep handing over.
constexpr int slice = 64;

gboolean drain(gpointer) {
  for (int i = 0; i < slice; ++i) {
    Work work;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) {
        drain_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(queue.front());
      queue.pop_front();
    }
    work.run();
  }
  return G_SOURCE_CONTINUE;
}

void enqueue(Work work) {
  // Work queued earlier from other threads runs first, so a thread's requests keep their order
  // even when it later hands one over from the main thread itself.
  if (is_current()) {
    bool pending;
    {
      std::lock_guard lock(queue_mutex);
      pending = !queue.empty();
    }
    if (!pending) {
      work.run();
      return;
    }
  }
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
    if (!drain_scheduled) drain_scheduled = schedule = true;
  }
  // An idle source rather than g_main_context_invoke: invoke runs the function on the calling
  // thread whenever that thread manages to acquire the default context.
  if (schedule) {
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, nullptr);
  }
}

}  // namespace

void adopt() { main_id.store(std::this_thread::get_id()); }

bool is_current() { return main_id.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) { enqueue(Work{std::move(fn), nullptr}); }

void post(std::shared_ptr<Batch> batch) { enqueue(Work{{}, std::move(batch)}); }

bool join_last(const std::function<bool(Batch&)>& add) {
  std::lock_guard lock(queue_mutex);
  return !queue.empty() && queue.back().batch && add(*queue.back().batch);
}

}  // namespace ladderline::webview::main_thread
