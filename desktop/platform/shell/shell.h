#pragma once
// Shell: what the application needs of a desktop web-view shell. Windows and
// web views are addressed by label; the page calls named commands over IPC
// and receives events; managed state objects are registered by type; hooks
// see page loads and run events. Two implementations: GtkShell (GTK 3 +
// WebKitGTK) for the application and InProcessShell for tests.
//
// Threads: the main thread runs the event loop and window work only. Window
// operations may be called from any thread: they are posted to the main
// thread and the caller waits (called on the main thread, they run at once).
// IPC calls are admitted on arrival and handed to one serial dispatch thread,
// where the invoke handler runs; it must never block on the main thread
// without going through these operations. Work that may block for long
// (asynchronous commands) goes from there to the shell's worker pool, which
// grows as needed and is stopped, with a stop request to every task, before
// the shell goes away. A call that waits for no earlier one is offered first,
// on arrival, to the beside-line handler, which may start it on the worker
// pool at once instead: a call ahead of it that blocks the dispatch thread
// does not hold it up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "desktop/platform/shell/command_admission.h"
#include "desktop/platform/shell/open_dialogs.h"
#include "desktop/platform/shell/shell_types.h"
#include "desktop/platform/shell/worker_pool.h"

namespace orvo::desktop::platform::shell {

class Shell;

// The event a guarded window's page receives when the person asks to close it.
inline constexpr std::string_view kWindowCloseRequestedEvent = "window-close-requested";
// The event a guarded window's page receives when the application is asked
// to end (SIGTERM, SIGHUP or SIGINT: a log-out, a shut-down, a terminal that
// went away): nobody is there to answer a question, so the page stores what
// it holds without asking and then closes its window (destroy_window). From
// the first signal on, every open dialog is dismissed and none opens, the
// exit counts as asked for (ExitRequested is delivered at once: no activation
// is taken any more), and the application exits once every such window has
// closed or its page has ended, and after kExitRequestGrace at the latest.
// Another signal meanwhile ends nothing early: a log-out sends SIGTERM and at
// once SIGHUP.
inline constexpr std::string_view kWindowExitRequestedEvent = "window-exit-requested";
inline constexpr std::chrono::seconds kExitRequestGrace{5};
// The event a page that asked for its context menu (Shell::popup_context_menu)
// receives once that menu has closed: {"shown": whether a menu showed,
// "taken": how many of the keys handed to it it took}.
inline constexpr std::string_view kContextMenuClosedEvent = "context-menu-closed";

// One admitted call, handed to the invoke handler on the dispatch thread.
struct Invocation {
  IpcCall call;
  Shell* shell = nullptr;  // the application handle
  IpcResponder respond;    // answer exactly once
};

// Answers or schedules the call and returns true; returns false, leaving the
// call unanswered, when the command is not in its table. The beside-line
// handler, on the thread that admits the call, answers or schedules only the
// calls that wait for no earlier one, without blocking, and returns false
// (the call untouched) for every other, which then joins the line.
using InvokeHandler = std::function<bool(Invocation&)>;
using PageLoadHook = std::function<void(Shell&, const PageLoadEvent&)>;
using RunEventHandler = std::function<void(Shell&, const RunEvent&)>;
// Called on the main thread for the events of one window; for CloseRequested
// it answers true to refuse the close (its answer is ignored otherwise).
using WindowEventHandler = std::function<bool(Shell&, WindowEvent)>;
// Runs once on the main thread before the Ready event; an error text stops
// the application with that text.
using SetupStep = std::function<std::expected<void, std::string>(Shell&)>;

class Shell {
 public:
  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- before run() ---
  void set_command_admission(const CommandAdmission* admission) { m_admission = admission; }
  void set_invoke_handler(InvokeHandler handler) { m_invoke_handler = std::move(handler); }
  void set_beside_line_handler(InvokeHandler handler) { m_beside_line_handler = std::move(handler); }
  void set_page_load_hook(PageLoadHook hook) { m_page_load_hook = std::move(hook); }
  void set_setup(SetupStep setup) { m_setup = std::move(setup); }
  // Windows the shell creates when it starts, before the set-up step.
  void set_startup_windows(std::vector<WindowSpec> windows) { m_startup_windows = std::move(windows); }

  // Runs the event loop on the calling thread, which becomes the main thread,
  // until the application exits. Answers the process exit status.
  virtual int run(RunEventHandler handler) = 0;
  // Asks the application to exit (ExitRequested, then Exit). Any thread.
  virtual void request_exit() = 0;
  // The same, and run() then answers `status` (0 otherwise). Any thread.
  void request_exit_with_status(int status) {
    m_exit_status.store(status, std::memory_order_relaxed);
    request_exit();
  }
  // Whether the exit was asked for (or a signal began the end): from then on
  // nothing new is taken on that needs the event loop later (a window
  // restored, files to open).
  [[nodiscard]] bool exit_requested() const { return m_exit_requested.load(std::memory_order_acquire); }
  // The modal dialogs open now; all are dismissed when the application ends.
  // Main thread only.
  [[nodiscard]] OpenDialogs& open_dialogs() { return m_open_dialogs; }

  // --- windows; any thread ---
  [[nodiscard]] virtual ShellResult<void> create_window(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult<void> show_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult<void> hide_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult<void> unminimize_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult<void> focus_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult<WindowState> window_state(std::string_view label) = 0;
  // Closes the window now, without consulting its page.
  [[nodiscard]] virtual ShellResult<void> destroy_window(std::string_view label) = 0;
  // The zoom factor of the window's web view (1 is 100 %).
  [[nodiscard]] virtual ShellResult<void> set_webview_zoom(std::string_view label, double factor) = 0;
  // Starts moving the window with the pointer, as a press on a title bar does.
  [[nodiscard]] virtual ShellResult<void> start_dragging(std::string_view label) = 0;
  // Maximises a resizable window, or restores one that is maximised (as a
  // double click on a title bar does); a window that cannot be resized stays.
  [[nodiscard]] virtual ShellResult<void> toggle_maximize(std::string_view label) = 0;
  // Opens the web view's context menu at its caret or selection, as the Menu
  // key does (the page's "contextmenu" event first), and once it shows gives
  // it `keys` in order, as if typed; with `close_after` it is closed after
  // them, as a press outside it closes it. When it has closed, the window's
  // page receives kContextMenuClosedEvent.
  [[nodiscard]] virtual ShellResult<void> popup_context_menu(std::string_view label,
                                                             std::vector<MenuKey> keys, bool close_after) = 0;
  // More keys for the context menu the page asked for, typed after those it
  // handed with the request: they go to it after those, once it shows (at
  // once when it shows already), and count in kContextMenuClosedEvent's
  // "taken". Without such a menu, or once it has closed, nothing happens.
  [[nodiscard]] virtual ShellResult<void> give_context_menu_keys(std::string_view label,
                                                                 std::vector<MenuKey> keys) = 0;
  // While guarded, a close the person asks for is not carried out: the page
  // receives kWindowCloseRequestedEvent and decides (closing with
  // destroy_window). Every new page load clears the guard, so a page that
  // went away cannot keep its window open.
  [[nodiscard]] virtual ShellResult<void> set_close_guard(std::string_view label, bool guarded) = 0;

  // Prints the window's page to a PDF file (see PdfPrintRequest). Main
  // thread only; answers an error at once when the window is missing, else
  // `done` is called later on the main thread.
  [[nodiscard]] virtual ShellResult<void> print_to_pdf(std::string_view label, PdfPrintRequest request,
                                                       PdfPrintDone done) = 0;

  // Installs the event handler of the window labelled `label` (replacing an
  // earlier one); it outlives the window, so a later window with the label
  // has it too. Any thread.
  void set_window_event_handler(std::string label, WindowEventHandler handler);

  // --- window theme; any thread ---
  // Stores the theme of window `label` (nullopt: follow the system) and
  // applies it as far as the toolkit allows.
  [[nodiscard]] virtual ShellResult<void> set_window_theme(std::string_view label,
                                                           std::optional<WindowTheme> theme) = 0;
  // The theme last stored for the window; nullopt until one is set.
  [[nodiscard]] virtual ShellResult<std::optional<WindowTheme>> window_theme(std::string_view label) = 0;

  // --- events to pages; any thread ---
  [[nodiscard]] virtual ShellResult<void> emit(std::string_view event, std::string_view payload_json) = 0;
  [[nodiscard]] virtual ShellResult<void> emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) = 0;

  // --- the main thread ---
  // Queues a task for the main thread; false when the event loop has ended.
  [[nodiscard]] bool post(std::move_only_function<void()> task);
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
  // Delivers a run event to the run-event handler on the main thread.
  [[nodiscard]] bool post_run_event(RunEvent event);
  // Runs `work` on the main thread and waits for its result.
  template <class R>
  [[nodiscard]] ShellResult<R> call_on_main(std::move_only_function<ShellResult<R>()> work);

  // --- blocking work; any thread ---
  // Runs `task` on the worker pool under `label` (the command name); false
  // when the shell is stopping and the task was dropped without running.
  [[nodiscard]] bool spawn(std::string label, WorkerPool::Task task) {
    return m_workers.submit(std::move(label), std::move(task));
  }
  // Requests a stop of the running and queued tasks of `label`; answers how many.
  std::size_t cancel(std::string_view label) { return m_workers.cancel(label); }
  [[nodiscard]] const WorkerPool& workers() const { return m_workers; }

  // --- managed state, registered once per type; any thread ---
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(m_states_mutex);
    m_states.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    std::lock_guard lock(m_states_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    if (it == m_states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  // The status run() answers once the loop has ended.
  [[nodiscard]] int exit_status() const { return m_exit_status.load(std::memory_order_relaxed); }
  // For request_exit(): marks the exit as asked for; answers whether it was already.
  bool mark_exit_requested() { return m_exit_requested.exchange(true, std::memory_order_acq_rel); }
  // For implementations: call from the thread that becomes the main thread.
  void become_main_thread() { m_main_thread = std::this_thread::get_id(); }
  // Wakes the toolkit's loop so that it runs run_posted_tasks() soon.
  virtual void wake_main_loop() = 0;
  // Runs every queued task; main thread only.
  void run_posted_tasks();
  // Refuses later posts and drops queued tasks (their waiters are released).
  void close_main_queue();
  // Admits the call, then offers it to the beside-line handler and hands it
  // to the dispatch thread when that does not take it. Any thread.
  void deliver_ipc(IpcCall call, IpcResponder respond);
  // Main thread only.
  void deliver_page_load(const PageLoadEvent& event);
  void deliver_run_event(const RunEvent& event);
  // True when the window's handler refused the close. Main thread only.
  bool deliver_window_event(std::string_view label, WindowEvent event);
  [[nodiscard]] std::expected<void, std::string> run_setup();
  // Finishes queued IPC work, stops the dispatch thread, then asks every
  // task of the worker pool to stop and waits for them.
  void stop_dispatch();

  const std::vector<WindowSpec>& startup_windows() const { return m_startup_windows; }
  RunEventHandler m_run_event_handler;

 private:
  void dispatch_loop(std::stop_token stop);

  const CommandAdmission* m_admission = nullptr;
  std::atomic<int> m_exit_status{0};
  std::atomic<bool> m_exit_requested{false};
  OpenDialogs m_open_dialogs;  // main thread only
  InvokeHandler m_invoke_handler;
  InvokeHandler m_beside_line_handler;
  PageLoadHook m_page_load_hook;
  SetupStep m_setup;
  std::vector<WindowSpec> m_startup_windows;
  std::thread::id m_main_thread;

  std::mutex m_window_handlers_mutex;
  std::unordered_map<std::string, WindowEventHandler> m_window_handlers;

  mutable std::mutex m_states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;

  std::mutex m_main_mutex;
  std::deque<std::move_only_function<void()>> m_main_tasks;
  bool m_main_closed = false;

  std::mutex m_dispatch_mutex;
  std::condition_variable_any m_dispatch_ready;
  std::deque<Invocation> m_dispatch_queue;
  std::jthread m_dispatch_thread;
  WorkerPool m_workers;
};

namespace detail {

// The meeting point of a caller waiting for a main-thread result. A task that
// is dropped without running (the loop ended) releases the caller too.
template <class R>
struct MainCall {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ShellResult<R>> result;
  void finish(ShellResult<R> value) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(value);
    done.notify_all();
  }
};

template <class R>
class MainCallTask {
 public:
  MainCallTask(std::shared_ptr<MainCall<R>> call, std::move_only_function<ShellResult<R>()> work)
      : m_call(std::move(call)), m_work(std::move(work)) {}
  MainCallTask(MainCallTask&&) noexcept = default;
  MainCallTask& operator=(MainCallTask&&) noexcept = default;
  ~MainCallTask() {
    if (m_call)
      m_call->finish(std::unexpected(ShellError{ShellErrc::EventLoopGone, "the event loop has ended"}));
  }
  void operator()() {
    auto call = std::move(m_call);
    call->finish(m_work());
  }

 private:
  std::shared_ptr<MainCall<R>> m_call;
  std::move_only_function<ShellResult<R>()> m_work;
};

}  // namespace detail

template <class R>
ShellResult<R> Shell::call_on_main(std::move_only_function<ShellResult<R>()> work) {
  if (on_main_thread()) return work();
  auto call = std::make_shared<detail::MainCall<R>>();
  if (!post(detail::MainCallTask<R>(call, std::move(work)))) {
    return std::unexpected(ShellError{ShellErrc::EventLoopGone, "the event loop has ended"});
  }
  std::unique_lock lock(call->mutex);
  call->done.wait(lock, [&] { return call->result.has_value(); });
  return std::move(*call->result);
}

}  // namespace orvo::desktop::platform::shell
