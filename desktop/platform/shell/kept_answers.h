#pragma once
// Answers too large to return to a page through one message reply, kept
// until that page has read them piece by piece. The engine copies a reply
// several times on the shell's main thread (into its own string, into the
// serialised value, into the message to the page); a large answer handed
// over whole held several hundred megabytes at once there and kept that
// thread busy for seconds. Read in pieces, only the one kept text and one
// piece's copies are held, and other calls are answered between the pieces.
//
// The reply to a read is "c" and the next piece (read again for more), "e"
// and the last piece (the answer is then forgotten), or "x" when there is no
// such answer for that window. Not thread-safe: the shell uses it on its
// main thread only.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::shell {

class KeptAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // An answer of at least this many bytes is kept and read in pieces. Each
  // piece reaches the page in a task of its own, between which the page
  // paints: a long document's answer (4.4 MB for 10,000 blocks) taken in one
  // reply held the page's thread for up to 190 ms, in pieces of 1 MiB for
  // about 80 ms, most of it the parse of the joined text.
  static constexpr std::size_t kMinimumBytes = std::size_t{1} << 20;
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  // `lifetime`: how long an answer its page never finished reading (the page
  // went away) is kept at most.
  explicit KeptAnswers(Clock::duration lifetime, std::size_t piece_bytes = kPieceBytes)
      : m_lifetime(lifetime), m_piece_bytes(piece_bytes) {}

  // Keeps `json` (valid UTF-8) under `token` for the page of `window_label`;
  // first drops the answers kept longer than the lifetime before `now`.
  void keep(std::string token, std::string window_label, std::string json, Clock::time_point now);

  // The reply to the page of `window_label` reading `token`. A piece never
  // ends inside a character's UTF-8 sequence: each becomes a string of its
  // own on the way to the page. An answer is read only by the page of the
  // window it answers.
  [[nodiscard]] std::string next_piece(std::string_view window_label, std::string_view token);

  // Forgets the answers of a window whose page loads anew or goes away: it
  // will never read them.
  void drop_window(std::string_view window_label);

  [[nodiscard]] std::size_t size() const { return m_answers.size(); }

 private:
  struct Answer {
    std::string json;
    std::size_t read = 0;  // the bytes handed over so far
    std::string window_label;
    Clock::time_point kept_at;
  };

  Clock::duration m_lifetime;
  std::size_t m_piece_bytes;
  std::map<std::string, Answer, std::less<>> m_answers;
};

}  // namespace orvo::desktop::platform::shell
