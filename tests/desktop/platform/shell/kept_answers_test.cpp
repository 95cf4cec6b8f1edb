#include "desktop/platform/shell/kept_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvo::desktop::platform::shell {
namespace {

using namespace std::chrono_literals;

const KeptAnswers::Clock::time_point kStart{};

// Every reply to reading `token` as the page of `window` until the answer
// ends or is refused ("x"), at most `limit` reads.
std::vector<std::string> read_all(KeptAnswers& answers, std::string_view window, std::string_view token,
                                  std::size_t limit = 1000) {
  std::vector<std::string> replies;
  while (replies.size() < limit) {
    replies.push_back(answers.next_piece(window, token));
    if (replies.back().front() != 'c') break;
  }
  return replies;
}

std::string joined(const std::vector<std::string>& replies) {
  std::string text;
  for (const std::string& reply : replies) text += reply.substr(1);
  return text;
}

TEST(KeptAnswers, PiecesEndOnCharacterBoundariesAndJoinToTheAnswer) {
  // Two-, three- and four-byte characters, so that every piece size below
  // falls inside one of them somewhere.
  const std::string json = "{\"title\":\"好的 é 𝄞 文档\",\"blocks\":[\"ü好𝄞\",\"end\"]}";
  for (std::size_t piece_bytes : {4u, 5u, 6u, 7u, 8u, 13u, 64u}) {
    SCOPED_TRACE(piece_bytes);
    KeptAnswers answers(5min, piece_bytes);
    answers.keep("t", "main", json, kStart);
    const auto replies = read_all(answers, "main", "t");
    ASSERT_EQ(replies.back().front(), 'e');
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_EQ(replies[i].front(), 'c');
    EXPECT_EQ(joined(replies), json);
    for (const std::string& reply : replies) {
      ASSERT_GT(reply.size(), 1u);
      EXPECT_LE(reply.size() - 1, piece_bytes);
      EXPECT_NE(static_cast<unsigned char>(reply[1]) & 0xC0, 0x80) << "a piece starts inside a character";
    }
    // Read to its end, the answer is gone.
    EXPECT_EQ(answers.next_piece("main", "t"), "x");
    EXPECT_EQ(answers.size(), 0u);
  }
}

TEST(KeptAnswers, AnAnswerShorterThanAPieceIsOneLastPiece) {
  KeptAnswers answers(5min, 64);
  answers.keep("t", "main", "[1,2]", kStart);
  EXPECT_EQ(answers.next_piece("main", "t"), "e[1,2]");
}

TEST(KeptAnswers, TextThatIsNotUtf8StillEnds) {
  // A run of continuation bytes longer than a piece cannot be cut at a
  // character; it is cut where the piece ends instead of never advancing.
  const std::string json = "[\"" + std::string(20, '\x80') + "\"]";
  KeptAnswers answers(5min, 4);
  answers.keep("t", "main", json, kStart);
  const auto replies = read_all(answers, "main", "t");
  EXPECT_EQ(replies.back().front(), 'e');
  EXPECT_EQ(joined(replies), json);
}

TEST(KeptAnswers, OnlyTheWindowItAnswersReadsIt) {
  KeptAnswers answers(5min, 4);
  answers.keep("t", "main", "[\"abcdef\"]", kStart);
  const struct {
    std::string_view window, token;
  } refused[] = {{"quick-capture", "t"}, {"main", "other"}, {"main", ""}, {"", "t"}};
  for (const auto& read : refused) EXPECT_EQ(answers.next_piece(read.window, read.token), "x");
  // The refused reads took nothing: the page reads it whole from the start.
  EXPECT_EQ(joined(read_all(answers, "main", "t")), "[\"abcdef\"]");
}

TEST(KeptAnswers, AWindowThatLoadsAnewOrClosesLeavesNothingKept) {
  KeptAnswers answers(5min, 4);
  answers.keep("a", "main", "[1,2,3,4,5]", kStart);
  answers.keep("b", "main", "[6]", kStart);
  answers.keep("c", "quick-capture", "[7]", kStart);
  EXPECT_EQ(answers.next_piece("main", "a"), "c[1,2");
  answers.drop_window("main");
  EXPECT_EQ(answers.next_piece("main", "a"), "x");
  EXPECT_EQ(answers.next_piece("main", "b"), "x");
  EXPECT_EQ(answers.next_piece("quick-capture", "c"), "e[7]");
}

TEST(KeptAnswers, AnAnswerNeverReadIsDroppedOnceItsLifetimeHasPassed) {
  KeptAnswers answers(5min, 4);
  answers.keep("old", "main", "[1]", kStart);
  answers.keep("recent", "main", "[2]", kStart + 4min);
  answers.keep("new", "main", "[3]", kStart + 5min + 1s);
  EXPECT_EQ(answers.next_piece("main", "old"), "x");
  EXPECT_EQ(answers.next_piece("main", "recent"), "e[2]");
  EXPECT_EQ(answers.next_piece("main", "new"), "e[3]");
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
