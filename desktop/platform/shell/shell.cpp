#include "desktop/platform/shell/shell.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "desktop/diagnostic_sink.h"

namespace orvo::desktop::platform::shell {
namespace {

// A text that is not UTF-8 (a command name from a caller that is not the
// page) is written with U+FFFD in place of its bad bytes.
IpcAnswer error_text(std::string text) {
  return IpcAnswer{
      false, nlohmann::json(std::move(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

Shell::Shell() : m_main_thread(std::this_thread::get_id()) {
  m_dispatch_thread = std::jthread([this](std::stop_token stop) { dispatch_loop(stop); });
}

Shell::~Shell() { stop_dispatch(); }

bool Shell::post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(m_main_mutex);
    if (m_main_closed) return false;
    m_main_tasks.push_back(std::move(task));
  }
  wake_main_loop();
  return true;
}

bool Shell::post_run_event(RunEvent event) {
  return post([this, event = std::move(event)] { deliver_run_event(event); });
}

void Shell::run_posted_tasks() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::lock_guard lock(m_main_mutex);
      if (m_main_tasks.empty()) return;
      task = std::move(m_main_tasks.front());
      m_main_tasks.pop_front();
    }
    task();
  }
}

void Shell::close_main_queue() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(m_main_mutex);
    m_main_closed = true;
    dropped.swap(m_main_tasks);
  }
  // Destroying the tasks outside the lock releases their waiting callers.
}

void Shell::deliver_ipc(IpcCall call, IpcResponder respond) {
  if (m_admission == nullptr || !m_admission->admits(call.command, call.window_label, call.local_origin)) {
    respond(error_text("Command " + call.command + " not allowed by ACL"));
    return;
  }
  Invocation invocation{std::move(call), this, std::move(respond)};
  if (m_beside_line_handler && m_beside_line_handler(invocation)) return;
  {
    std::lock_guard lock(m_dispatch_mutex);
    m_dispatch_queue.push_back(std::move(invocation));
  }
  m_dispatch_ready.notify_one();
}

void Shell::dispatch_loop(std::stop_token stop) {
  for (;;) {
    Invocation invocation;
    {
      std::unique_lock lock(m_dispatch_mutex);
      // Calls already queued are still answered when the shell stops.
      m_dispatch_ready.wait(lock, stop, [this] { return !m_dispatch_queue.empty(); });
      if (m_dispatch_queue.empty()) return;
      invocation = std::move(m_dispatch_queue.front());
      m_dispatch_queue.pop_front();
    }
    std::string command = invocation.call.command;
    bool handled = false;
    try {
      handled = m_invoke_handler && m_invoke_handler(invocation);
    } catch (const std::exception&) {
      // A broken invariant inside a command: the locks it held are poisoned
      // by now; the call still gets an answer and the process carries on.
      (void)record_diagnostic(DiagnosticReport{"runtime", "command_failed_unexpectedly", kSourceNativeCommand,
                                               kSeverityError, DiagnosticFacts{}});
      if (invocation.respond) invocation.respond(error_text("command " + command + " failed unexpectedly"));
      continue;
    }
    if (!handled && invocation.respond) invocation.respond(error_text("Command " + command + " not found"));
  }
}

void Shell::stop_dispatch() {
  if (m_dispatch_thread.joinable()) {
    m_dispatch_thread.request_stop();
    m_dispatch_ready.notify_all();
    m_dispatch_thread.join();
  }
  m_workers.stop();
}

void Shell::deliver_page_load(const PageLoadEvent& event) {
  if (m_page_load_hook) m_page_load_hook(*this, event);
}

void Shell::deliver_run_event(const RunEvent& event) {
  if (m_run_event_handler) m_run_event_handler(*this, event);
}

void Shell::set_window_event_handler(std::string label, WindowEventHandler handler) {
  std::lock_guard lock(m_window_handlers_mutex);
  m_window_handlers[std::move(label)] = std::move(handler);
}

bool Shell::deliver_window_event(std::string_view label, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(m_window_handlers_mutex);
    auto it = m_window_handlers.find(std::string(label));
    if (it == m_window_handlers.end()) return false;
    handler = it->second;
  }
  // Called without the lock: the handler may install handlers itself.
  return handler(*this, event);
}

std::expected<void, std::string> Shell::run_setup() {
  if (!m_setup) return {};
  return m_setup(*this);
}

}  // namespace orvo::desktop::platform::shell
