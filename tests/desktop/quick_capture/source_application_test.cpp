/*
 * Checks how a source application's name is obtained and how shortcut text becomes a grab string.
 * Detected names are trimmed, cut to at most 256 bytes and dropped when nothing usable is left or
 * they name this application; a front window supplies its class unless it is ours. In all three
 * tests "no result" is nullopt, not an empty string.
 */
#include "desktop/quick_capture/source_application.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/quick_capture/quick_capture_shortcut.h"

namespace orvo::desktop::quick_capture {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SourceApplication, DetectedNamesAreTrimmedCutAndFiltered) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string cjk100 = repeat("编", 100);  // 300 bytes of 3-byte characters
  const std::string exactly256 = repeat("a", 256);
  // The cut never splits a character: 85 characters of 3 bytes make 255, and an 86th would end at
  // byte 258. The NUL case passes its length because a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"plain", "XTerm", "XTerm"},
      {"trimmed, Unicode spaces included", "\u3000 Firefox\t\n", "Firefox"},
      {"300 bytes of 3-byte characters cut to 255", cjk100, repeat("编", 85)},
      {"exactly 256 bytes kept", exactly256, exactly256},
      {"257 bytes cut to 256", exactly256 + "b", exactly256},
      {"blank", " \t\u3000", std::nullopt},
      {"empty", "", std::nullopt},
      {"NUL", std::string("Fire\0fox", 8), std::nullopt},
      {"our name in capitals", "ORVO PLEN", std::nullopt},
      {"our name padded", "  orvo plen ", std::nullopt},
      {"our identifier", "com.orvo.plen", std::nullopt},
      {"our identifier in capitals is a name", "COM.ORVO.PLEN", "COM.ORVO.PLEN"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(normalize_detected_source_application(test.input), test.expected) << test.name;
  }
  EXPECT_EQ(normalize_detected_source_application(cjk100)->size(), 255u);
}

TEST(SourceApplication, TheFrontWindowNamesItsClassUnlessItIsOurs) {
  using platform::shortcut::FrontWindow;
  struct Case {
    std::string name;
    std::optional<FrontWindow> front;
    std::optional<std::string> expected;
  };
  // Any one sign is enough to reject our own window: its instance, the process flag or its class
  // in any letter case.
  const std::vector<Case> cases = {
      {"xterm", FrontWindow{"xterm", "XTerm", false}, "XTerm"},
      {"nothing in front", std::nullopt, std::nullopt},
      {"our instance", FrontWindow{"com.orvo.plen", "Orvo Plen", false}, std::nullopt},
      {"our process", FrontWindow{"other", "Other", true}, std::nullopt},
      {"no class", FrontWindow{"x", std::nullopt, false}, std::nullopt},
      {"a class naming us", FrontWindow{"x", "orvo PLEN", false}, std::nullopt},
  };
  for (const Case& test : cases) EXPECT_EQ(source_application_of(test.front), test.expected) << test.name;
}

TEST(SourceApplication, TheShortcutBecomesAGrabString) {
  // Modifiers become bracketed prefixes and the key is lower-cased.
  EXPECT_EQ(platform::shortcut::grab_string("CommandOrControl+Shift+Space"), "<Ctrl><Shift>space");
  EXPECT_EQ(platform::shortcut::grab_string("Alt+K"), "<Alt>k");
  // Exactly one key is needed: a modifier alone, two keys or an unknown modifier give nothing.
  EXPECT_EQ(platform::shortcut::grab_string("Shift"), std::nullopt);
  EXPECT_EQ(platform::shortcut::grab_string("Shift+Space+K"), std::nullopt);
  EXPECT_EQ(platform::shortcut::grab_string("Hyper+Space"), std::nullopt);
}

}  // namespace
}  // namespace orvo::desktop::quick_capture
