#pragma once
// The modal dialogs open on the main thread (the page's questions and
// messages, the file dialogs, the question before a file is replaced), each
// with the way to close it without giving anything up. A modal dialog runs a
// loop of its own, and the application's loop cannot end while one runs: when
// the application ends (an exit, a signal), every open dialog is closed that
// way and none opens any more, so that nothing waits for an answer nobody is
// left to give. Main thread only.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>

namespace orvo::desktop::platform::shell {

class OpenDialogs {
 public:
  // Closes the dialog as its cancelling answer does (a question is answered
  // no, a file dialog chooses nothing, a message is closed).
  using Dismiss = std::function<void()>;

  // Records a dialog about to show; nullopt once the application is ending:
  // the caller shows nothing and answers as a dismissal does.
  [[nodiscard]] std::optional<std::size_t> open(Dismiss dismiss);
  // The dialog was answered or closed.
  void closed(std::size_t id);
  // Dismisses every open dialog, newest first, and refuses every later one.
  void close_all();
  [[nodiscard]] bool ending() const { return m_ending; }
  [[nodiscard]] std::size_t count() const { return m_open.size(); }

 private:
  std::map<std::size_t, Dismiss> m_open;
  std::size_t m_next = 0;
  bool m_ending = false;
};

}  // namespace orvo::desktop::platform::shell
