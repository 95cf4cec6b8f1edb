#pragma once
// Dialogs: the shell's open-file and save-file dialogs, and the question
// asked before a file is replaced. A command asks from its own thread and
// waits for the person's answer: a local path, a URL (a portal may answer
// with one), or nothing when the dialog was cancelled. The GTK
// implementation runs GtkFileChooserNative and a message dialog on the main
// thread; the scripted one answers from a list, for tests and for driven
// runs (under --automation, from the file named by
// ORVO_PLEN_TEST_DIALOG_ANSWERS), where the question is still the real one.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  std::vector<FileFilter> filters;
  std::string default_name;  // save dialogs: the suggested file name
  // Save dialogs: the folder shown first; the toolkit's choice when empty.
  std::filesystem::path folder;
};

// A path chosen in the dialog, or the URL it answered with.
struct DialogUrl {
  std::string url;
};
using DialogAnswer = std::variant<std::filesystem::path, DialogUrl>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // nullopt: cancelled. Blocks the calling thread until the dialog closes.
  [[nodiscard]] virtual std::optional<DialogAnswer> open_file(const DialogRequest& request) = 0;
  [[nodiscard]] virtual std::optional<DialogAnswer> save_file(const DialogRequest& request) = 0;
  // Asks, in the application's language, whether the existing file `path`
  // may be replaced, with "取消" focused; true only when the person chose to
  // replace it. Blocks the calling thread until the question is answered.
  // A save dialog does not ask itself: the caller asks about the name it
  // will really write, which may differ from the one typed.
  [[nodiscard]] virtual bool confirm_replace(const std::filesystem::path& path) = 0;
};

// Answers in order from its list; an empty entry (or an exhausted list)
// cancels. Records every request it was asked. Safe from any thread.
class ScriptedDialogs final : public Dialogs {
 public:
  ScriptedDialogs() = default;
  explicit ScriptedDialogs(std::vector<std::string> answers);
  // One answer per line of the file ("\r\n" as well); nullopt when unreadable.
  [[nodiscard]] static std::optional<std::vector<std::string>> read_answers(
      const std::filesystem::path& file);

  void push_answer(std::string answer);
  // Runs before each answer is given (a test holds the dialog "open" here).
  void set_before_answer(std::function<void()> hook);
  [[nodiscard]] std::vector<DialogRequest> requests() const;
  // Replace questions are answered in order from these answers, then with
  // no; or, once set, by `ask` (a driven run shows the real question).
  void push_replace_answer(bool replace);
  void set_replace_question(std::function<bool(const std::filesystem::path&)> ask);
  // The files the replace question was asked about, in order.
  [[nodiscard]] std::vector<std::filesystem::path> replace_questions() const;

  std::optional<DialogAnswer> open_file(const DialogRequest& request) override;
  std::optional<DialogAnswer> save_file(const DialogRequest& request) override;
  bool confirm_replace(const std::filesystem::path& path) override;

 private:
  std::optional<DialogAnswer> next(const DialogRequest& request);

  mutable std::mutex m_mutex;
  std::deque<std::string> m_answers;
  std::vector<DialogRequest> m_requests;
  std::function<void()> m_before_answer;
  std::deque<bool> m_replace_answers;
  std::function<bool(const std::filesystem::path&)> m_ask_replace;
  std::vector<std::filesystem::path> m_replace_questions;
};

// A scripted answer "file://..." or any "scheme:" text is a URL; anything
// else a path.
[[nodiscard]] DialogAnswer dialog_answer_of(std::string text);

// The glob a filter gives GTK for files ending in "." + `extension`, whatever
// the case of its letters ("jpg" → "*.[jJ][pP][gG]"): GTK 3 matches a
// filter's patterns case-sensitively, and cameras name their pictures
// IMG_0001.JPG. Any other byte stands for itself ("*", "?" and "["
// bracketed).
[[nodiscard]] std::string extension_glob(std::string_view extension);

// The local path of a "file" URL whose host is empty or "localhost", with
// percent escapes decoded; nullopt for any other URL.
[[nodiscard]] std::optional<std::filesystem::path> local_path_of_url(std::string_view url);

// The dialogs of the running application: GtkFileChooserNative and a message
// dialog on the main thread, or the scripted file answers of a driven run
// beside the real replace question.
[[nodiscard]] std::shared_ptr<Dialogs> gtk_dialogs(shell::Shell& shell, bool automation);

}  // namespace orvo::desktop::platform
