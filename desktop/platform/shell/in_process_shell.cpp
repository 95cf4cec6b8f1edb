/*
 * Runs a shell whose windows are plain records in memory, so an application can be driven and
 * inspected with no toolkit behind it. The thread that calls run() becomes the main thread, makes
 * the startup windows, then sleeps on m_wake between batches of posted tasks until an exit is
 * requested. Window changes such as showing or focusing hop to that thread through call_on_main,
 * while queries read m_windows on the caller's thread; m_mutex guards the records in both cases.
 * Window and page event handlers are called with the mutex released, so they can call back into
 * the shell. set_failing, set_failing_creation and set_printer choose beforehand how later calls
 * turn out.
 */
#include "desktop/platform/shell/in_process_shell.h"

#include <nlohmann/json.hpp>

namespace orvo::desktop::platform::shell {
namespace {

ShellError no_window(std::string_view label) {
  return ShellError{ShellErrc::WindowNotFound, "no window labelled " + std::string(label)};
}

}  // namespace

// Dispatch is stopped in the destructor body because the members, m_windows and m_mutex among
// them, are destroyed only after it.
InProcessShell::~InProcessShell() { stop_dispatch(); }

int InProcessShell::run(RunEventHandler handler) {
  // Must come before the startup windows: create_window goes through call_on_main, and the loop
  // that runs posted tasks has not started yet.
  become_main_thread();
  m_run_event_handler = std::move(handler);
  for (const WindowSpec& spec : startup_windows()) {
    if (auto created = create_window(spec); !created) return 1;
  }
  // A failed setup closes the queue and ends with status 1 before m_ready is set, so no Ready
  // event is delivered.
  if (auto setup = run_setup(); !setup) {
    close_main_queue();
    return 1;
  }
  {
    std::lock_guard lock(m_mutex);
    // Set only once the startup windows exist and setup has succeeded, so a thread released by it
    // finds both done. That thread may get going before the Ready event below has been handled.
    m_ready = true;
  }
  m_wake.notify_all();
  deliver_run_event(RunEvent{RunEventKind::Ready, {}});
  for (;;) {
    // Called without m_mutex held, since the tasks lock it themselves.
    run_posted_tasks();
    std::unique_lock lock(m_mutex);
    if (m_exit) break;
    m_wake.wait(lock, [this] { return m_wake_pending || m_exit; });
    // Cleared after the wait and before the next pass over the queue. A task posted while
    // run_posted_tasks is busy leaves the flag true, so the wait returns at once and the next pass
    // picks the task up; clearing it after that pass could lose the wake-up.
    m_wake_pending = false;
  }
  // Gives tasks queued between the last pass and the exit check their turn before the exit events
  // go out.
  run_posted_tasks();
  deliver_run_event(RunEvent{RunEventKind::ExitRequested, {}});
  deliver_run_event(RunEvent{RunEventKind::Exit, {}});
  // Closed last, so handlers of the two exit events still find the queue open.
  close_main_queue();
  return exit_status();
}

void InProcessShell::request_exit() {
  (void)mark_exit_requested();
  {
    std::lock_guard lock(m_mutex);
    // Changed under the mutex so that the loop cannot test its wait condition, miss the change and
    // then sleep through the notification.
    m_exit = true;
  }
  // Wakes everyone, because run() and wait_until_ready() wait on the same condition variable.
  m_wake.notify_all();
}

// The flag, set under the loop's mutex, keeps a task posted between the loop's
// look at the queue and its wait from being slept through.
void InProcessShell::wake_main_loop() {
  {
    std::lock_guard lock(m_mutex);
    m_wake_pending = true;
  }
  m_wake.notify_all();
}

// Also returns when an exit was requested first, so a return alone does not prove that the shell
// became ready.
void InProcessShell::wait_until_ready() {
  std::unique_lock lock(m_mutex);
  m_wake.wait(lock, [this] { return m_ready || m_exit; });
}

// The result of call_on_main is dropped, so the caller is not told if the task could not be run.
void InProcessShell::run_on_main(std::move_only_function<void()> task) {
  (void)call_on_main<void>([task = std::move(task)]() mutable -> ShellResult<void> {
    task();
    return {};
  });
}

// Shared path of the operations that change one window: looks the label up on the main thread and
// hands the record to work. The mutex is held while work runs, so work must not call methods that
// lock it or deliver events. An unknown label is reported before work gets a chance to simulate a
// failure.
ShellResult<void> InProcessShell::with_window(std::string_view label,
                                              std::move_only_function<ShellResult<void>(Window&)> work) {
  return call_on_main<void>(
      [this, label = std::string(label), work = std::move(work)]() mutable -> ShellResult<void> {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) return std::unexpected(no_window(label));
        return work(it->second);
      });
}

ShellResult<void> InProcessShell::create_window(const WindowSpec& spec) {
  return call_on_main<void>([this, spec]() -> ShellResult<void> {
    std::lock_guard lock(m_mutex);
    // Tested before the label, so with creation set to fail a duplicate label gives Platform and
    // not WindowExists.
    if (m_failing_creation) return std::unexpected(ShellError{ShellErrc::Platform, "create failed"});
    if (m_windows.contains(spec.label)) {
      return std::unexpected(
          ShellError{ShellErrc::WindowExists, "a window labelled " + spec.label + " exists"});
    }
    // A window starts focused only if it is also visible: a spec with visible false and focus true
    // gives an unfocused record.
    Window window{spec, spec.visible, spec.visible && spec.focus, false, {}, std::nullopt};
    m_windows.emplace(spec.label, std::move(window));
    return {};
  });
}

bool InProcessShell::has_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  return m_windows.contains(label);
}

ShellResult<void> InProcessShell::show_window(std::string_view label) {
  return with_window(label, [this](Window& window) -> ShellResult<void> {
    // The simulated failure comes before any change, here and in the operations below, so a failed
    // call leaves the record as it was.
    if (m_failing.contains(Operation::Show))
      return std::unexpected(ShellError{ShellErrc::Platform, "show failed"});
    window.visible = true;
    return {};
  });
}

ShellResult<void> InProcessShell::hide_window(std::string_view label) {
  return with_window(label, [this](Window& window) -> ShellResult<void> {
    if (m_failing.contains(Operation::Hide))
      return std::unexpected(ShellError{ShellErrc::Platform, "hide failed"});
    window.visible = false;
    // A hidden window gives up the focus, and show_window does not give it back; that takes a
    // focus_window call.
    window.focused = false;
    return {};
  });
}

ShellResult<void> InProcessShell::unminimize_window(std::string_view label) {
  return with_window(label, [this](Window& window) -> ShellResult<void> {
    if (m_failing.contains(Operation::Unminimize)) {
      return std::unexpected(ShellError{ShellErrc::Platform, "unminimize failed"});
    }
    window.minimized = false;
    return {};
  });
}

ShellResult<void> InProcessShell::focus_window(std::string_view label) {
  return with_window(label, [this](Window& window) -> ShellResult<void> {
    if (m_failing.contains(Operation::Focus))
      return std::unexpected(ShellError{ShellErrc::Platform, "focus failed"});
    // Clears the focus everywhere first, this window included, so that exactly one record is
    // focused afterwards.
    for (auto& [name, other] : m_windows) other.focused = false;
    window.focused = true;
    return {};
  });
}

ShellResult<WindowState> InProcessShell::window_state(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  const Window& window = it->second;
  // The size is the one in the spec the window was created with.
  return WindowState{window.visible, window.focused, window.minimized, window.spec.size, window.maximized};
}

ShellResult<void> InProcessShell::set_webview_zoom(std::string_view label, double factor) {
  return with_window(label, [factor](Window& window) -> ShellResult<void> {
    window.zoom = factor;
    return {};
  });
}

ShellResult<void> InProcessShell::start_dragging(std::string_view label) {
  return with_window(label, [](Window& window) -> ShellResult<void> {
    ++window.drags;
    return {};
  });
}

ShellResult<void> InProcessShell::popup_context_menu(std::string_view label, std::vector<MenuKey> keys,
                                                     bool close_after) {
  // Capturing keys by reference relies on with_window returning only after the work has finished.
  return with_window(label, [&keys, close_after](Window& window) -> ShellResult<void> {
    window.menu_requests.push_back(MenuRequest{std::move(keys), close_after});
    return {};
  });
}

// Appends to the latest menu request instead of recording a new one: a request with keys A
// followed by a call with B and C reads back as A, B, C. With no request yet the keys are dropped
// and the call still succeeds.
ShellResult<void> InProcessShell::give_context_menu_keys(std::string_view label, std::vector<MenuKey> keys) {
  return with_window(label, [&keys](Window& window) -> ShellResult<void> {
    if (window.menu_requests.empty()) return {};
    std::vector<MenuKey>& given = window.menu_requests.back().keys;
    given.insert(given.end(), keys.begin(), keys.end());
    return {};
  });
}

ShellResult<void> InProcessShell::toggle_maximize(std::string_view label) {
  return with_window(label, [](Window& window) -> ShellResult<void> {
    // A window that is not resizable keeps its state, and the call still reports success.
    if (window.spec.resizable) window.maximized = !window.maximized;
    return {};
  });
}

ShellResult<void> InProcessShell::set_close_guard(std::string_view label, bool guarded) {
  return with_window(label, [guarded](Window& window) -> ShellResult<void> {
    window.close_guard = guarded;
    return {};
  });
}

ShellResult<double> InProcessShell::zoom_of(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  return it->second.zoom;
}

ShellResult<int> InProcessShell::drags_of(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  return it->second.drags;
}

// Returns a copy made under the mutex, so the caller can inspect it while the main thread records
// further requests.
ShellResult<std::vector<InProcessShell::MenuRequest>> InProcessShell::menu_requests_of(
    std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  return it->second.menu_requests;
}

ShellResult<void> InProcessShell::set_window_theme(std::string_view label, std::optional<WindowTheme> theme) {
  return with_window(label, [theme](Window& window) -> ShellResult<void> {
    window.theme = theme;
    return {};
  });
}

ShellResult<std::optional<WindowTheme>> InProcessShell::window_theme(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  return it->second.theme;
}

// Records the event in the list of each present window, straight from the calling thread with no
// hop to the main one. A simulated failure reaches no window, and having no windows counts as
// success.
ShellResult<void> InProcessShell::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(m_mutex);
  if (m_failing.contains(Operation::Emit))
    return std::unexpected(ShellError{ShellErrc::Platform, "emit failed"});
  for (auto& [label, window] : m_windows) {
    window.events.push_back(ReceivedEvent{std::string(event), std::string(payload_json)});
  }
  return {};
}

ShellResult<void> InProcessShell::emit_to(std::string_view label, std::string_view event,
                                          std::string_view payload_json) {
  std::lock_guard lock(m_mutex);
  // Checked before the label, unlike in with_window: while Emit is failing, an unknown label gives
  // Platform and not WindowNotFound.
  if (m_failing.contains(Operation::Emit))
    return std::unexpected(ShellError{ShellErrc::Platform, "emit failed"});
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::unexpected(no_window(label));
  it->second.events.push_back(ReceivedEvent{std::string(event), std::string(payload_json)});
  return {};
}

std::future<IpcAnswer> InProcessShell::invoke(std::string_view label, std::string_view command,
                                              std::string_view json_arguments) {
  // Shared with the answer callback so that the promise outlives this call when the answer comes
  // later. The callback may be called once only, as a second set_value throws std::future_error.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  std::future<IpcAnswer> answer = promise->get_future();
  IpcCall call{std::string(command),
               IpcBody{IpcBody::Kind::Json, std::string(json_arguments)},
               {},
               std::string(label),
               true};
  deliver_ipc(std::move(call), [promise](IpcAnswer value) { promise->set_value(std::move(value)); });
  return answer;
}

// Differs from invoke() in the body: the bytes are moved in unchanged and marked Raw instead of
// Json.
std::future<IpcAnswer> InProcessShell::invoke_raw(std::string_view label, std::string_view command,
                                                  std::string bytes) {
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  std::future<IpcAnswer> answer = promise->get_future();
  IpcCall call{
      std::string(command), IpcBody{IpcBody::Kind::Raw, std::move(bytes)}, {}, std::string(label), true};
  deliver_ipc(std::move(call), [promise](IpcAnswer value) { promise->set_value(std::move(value)); });
  return answer;
}

ShellResult<void> InProcessShell::finish_page_load(std::string_view label) {
  // Rejects an unknown label on the calling thread, before anything is queued for the main one.
  if (!has_window(label)) return std::unexpected(no_window(label));
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    {
      std::lock_guard lock(m_mutex);
      auto it = m_windows.find(label);
      // A close guard belongs to the page that set it, so a newly loaded page starts without one.
      // The lookup is repeated because the window may have gone since the first check.
      if (it != m_windows.end()) it->second.close_guard = false;
    }
    deliver_page_load(PageLoadEvent{label, true});
    return {};
  });
}

// Plays a user's attempt to close: the CloseRequested handler is asked first, then the close
// guard, and only if neither holds the window back is it removed and Destroyed delivered.
// destroy_window() skips both questions.
ShellResult<void> InProcessShell::close_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    if (!has_window(label)) return std::unexpected(no_window(label));
    // A true answer means the handler has taken over the close, so the window stays.
    if (deliver_window_event(label, WindowEvent::CloseRequested)) return {};
    {
      std::lock_guard lock(m_mutex);
      auto it = m_windows.find(label);
      // Looked up afresh because the handler ran without the mutex and may have destroyed the
      // window itself.
      if (it == m_windows.end()) return std::unexpected(no_window(label));
      if (it->second.close_guard) {
        // A guarded window stays open, and its page is told of the attempt through an event with a
        // null payload.
        it->second.events.push_back(ReceivedEvent{std::string(kWindowCloseRequestedEvent), "null"});
        return {};
      }
      m_windows.erase(it);
    }
    (void)deliver_window_event(label, WindowEvent::Destroyed);
    return {};
  });
}

ShellResult<void> InProcessShell::destroy_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    {
      std::lock_guard lock(m_mutex);
      // The record is gone before Destroyed is delivered, so a handler that asks has_window() gets
      // false.
      if (m_windows.erase(label) == 0) return std::unexpected(no_window(label));
    }
    (void)deliver_window_event(label, WindowEvent::Destroyed);
    return {};
  });
}

// An unknown label or an ended loop is reported through the return value; whatever happens in
// printing goes to done, from the posted task.
ShellResult<void> InProcessShell::print_to_pdf(std::string_view label, PdfPrintRequest request,
                                               PdfPrintDone done) {
  Printer printer;
  {
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label)) return std::unexpected(no_window(label));
    // Copied under the mutex, so a later set_printer() does not affect a job already accepted, and
    // the printer itself runs unlocked.
    printer = m_printer;
  }
  bool posted = post([printer = std::move(printer), label = std::string(label), request = std::move(request),
                      done = std::move(done)]() mutable {
    if (!printer) {
      done(std::unexpected(std::string("printing is not available")));
      return;
    }
    done(printer(label, request));
  });
  if (!posted) return std::unexpected(ShellError{ShellErrc::EventLoopGone, "the event loop has ended"});
  return {};
}

void InProcessShell::set_printer(Printer printer) {
  std::lock_guard lock(m_mutex);
  m_printer = std::move(printer);
}

std::optional<WindowSpec> InProcessShell::spec_of(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::nullopt;
  return it->second.spec;
}

// Set before run(), this also makes the startup windows fail, and run() then returns 1.
void InProcessShell::set_failing_creation(bool failing) {
  std::lock_guard lock(m_mutex);
  m_failing_creation = failing;
}

ShellResult<void> InProcessShell::minimize_window(std::string_view label) {
  return with_window(label, [](Window& window) -> ShellResult<void> {
    window.minimized = true;
    window.focused = false;
    return {};
  });
}

// An unknown label gives an empty list, the same as a window that has received nothing.
std::vector<InProcessShell::ReceivedEvent> InProcessShell::events_of(std::string_view label) {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return {};
  return it->second.events;
}

// Failing stays on for an operation until it is switched off, however many calls it has failed
// meanwhile.
void InProcessShell::set_failing(Operation operation, bool failing) {
  std::lock_guard lock(m_mutex);
  if (failing) {
    m_failing.insert(operation);
  } else {
    m_failing.erase(operation);
  }
}

}  // namespace orvo::desktop::platform::shell
