/*
 * Supplies dialog answers from queues and converts between text, URLs, paths and filter patterns.
 * Both file dialogs go through `next`, which records the request, runs the hook, then pops one
 * answer and has `dialog_answer_of` sort it into URL or path. Replace questions have a queue and a
 * record of their own. One mutex guards all this state, and the callbacks are copied out and run
 * with it released. The free functions at the end keep no state.
 */
#include "desktop/platform/dialogs/dialogs.h"

#include <fstream>
#include <sstream>

namespace orvo::desktop::platform {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_url(std::string_view text) {
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ScriptedDialogs::ScriptedDialogs(std::vector<std::string> answers)
    : m_answers(answers.begin(), answers.end()) {}

std::optional<std::vector<std::string>> ScriptedDialogs::read_answers(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> answers;
  std::string line;
  // A blank line is kept as an empty answer, so it cancels the dialog it is reached for:
  // "a\r\n\r\nb" gives "a", "" and "b".
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answers.push_back(std::move(line));
  }
  return answers;
}

void ScriptedDialogs::push_answer(std::string answer) {
  std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

void ScriptedDialogs::set_before_answer(std::function<void()> hook) {
  std::lock_guard lock(m_mutex);
  m_before_answer = std::move(hook);
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::optional<DialogAnswer> ScriptedDialogs::next(const DialogRequest& request) {
  std::function<void()> hook;
  {
    std::lock_guard lock(m_mutex);
    // Recorded before the hook runs, so code watching `requests()` sees a dialog that is still
    // waiting for its answer.
    m_requests.push_back(request);
    hook = m_before_answer;
  }
  // Runs unlocked because the hook may block or call `push_answer`, which takes the same mutex. An
  // answer pushed here can serve this very request, since the queue is read only afterwards.
  if (hook) hook();
  std::lock_guard lock(m_mutex);
  if (m_answers.empty()) return std::nullopt;
  std::string answer = std::move(m_answers.front());
  m_answers.pop_front();
  // The empty entry is already popped, so it cancels one dialog and the next request gets the
  // entry after it.
  if (answer.empty()) return std::nullopt;
  return dialog_answer_of(std::move(answer));
}

std::optional<DialogAnswer> ScriptedDialogs::open_file(const DialogRequest& request) { return next(request); }
std::optional<DialogAnswer> ScriptedDialogs::save_file(const DialogRequest& request) { return next(request); }

void ScriptedDialogs::push_replace_answer(bool replace) {
  std::lock_guard lock(m_mutex);
  m_replace_answers.push_back(replace);
}

void ScriptedDialogs::set_replace_question(std::function<bool(const std::filesystem::path&)> ask) {
  std::lock_guard lock(m_mutex);
  m_ask_replace = std::move(ask);
}

std::vector<std::filesystem::path> ScriptedDialogs::replace_questions() const {
  std::lock_guard lock(m_mutex);
  return m_replace_questions;
}

bool ScriptedDialogs::confirm_replace(const std::filesystem::path& path) {
  std::function<bool(const std::filesystem::path&)> ask;
  {
    std::lock_guard lock(m_mutex);
    m_replace_questions.push_back(path);
    ask = m_ask_replace;
    // Queued answers are used only without a callback; once one is set they stay in the queue
    // untouched.
    if (!ask) {
      if (m_replace_answers.empty()) return false;
      const bool replace = m_replace_answers.front();
      m_replace_answers.pop_front();
      return replace;
    }
  }
  // Called on the copy after the lock is released, so a question that waits a long time doesn't
  // hold up the other methods.
  return ask(path);
}

std::string extension_glob(std::string_view extension) {
  std::string glob = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    // Letters become a two-case set and digits stay bare: "7z" gives "*.7[zZ]".
    if (lower || upper) {
      glob += '[';
      glob += lower ? c : static_cast<char>(c - 'A' + 'a');
      glob += upper ? c : static_cast<char>(c - 'a' + 'A');
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

DialogAnswer dialog_answer_of(std::string text) {
  if (is_url(text)) return DialogUrl{std::move(text)};
  return std::filesystem::path(std::move(text));
}

std::optional<std::filesystem::path> local_path_of_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  // Guarantees the seven characters that the scheme loop and the `substr` calls below index.
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  if (url.substr(4, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // Checked before decoding, so a raw "?" or "#" is refused while "%3F" still yields a file name
  // containing "?".
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // An escape needs two more characters: "/a%4" is refused, "/a%41" gives "/aA".
    if (i + 2 >= encoded.size()) return std::nullopt;
    int high = hex_digit(encoded[i + 1]), low = hex_digit(encoded[i + 2]);
    // "%00" is refused along with bad digits, because a NUL byte would end the path early wherever
    // it is used as a C string.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // For "%20" this is 2 * 16 + 0 = 32, a space.
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace orvo::desktop::platform
