/*
 * Decides which addresses may leave the application for the desktop's own handlers. The first test
 * covers opens_outside, which judges the address alone; the second covers outside_address, which
 * also weighs the kind of request and the user gesture, and returns the address to hand on, with a
 * mailto address cut down to its message fields.
 */
#include "desktop/platform/shell/outside_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvo::desktop::platform::shell {
namespace {

TEST(OutsideLinks, OnlyHttpHttpsAndMailtoLeaveTheApplication) {
  struct Case {
    std::string uri;
    bool opens;
  };
  // The scheme is matched whole and without regard to case: "httpss:" and a bare "http" with no
  // colon are refused. The address with the NUL is given its length, 20 characters plus the NUL,
  // since a plain literal would lose the byte under test.
  const Case cases[] = {
      {"https://example.com/handbook?step=1#top", true},
      {"http://example.com/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"MailTo:release@example.com", true},
      {"mailto:release@example.com?subject=%E5%8F%91%E5%B8%83", true},
      // Other schemes, including those the desktop would happily open.
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {"orvo://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"httpss://example.com/", false},
      {"http", false},
      {"", false},
      {"//example.com/", false},
      // Blanks and control characters anywhere.
      {"https://example.com/a b", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(opens_outside(c.uri), c.opens);
  }
}

TEST(OutsideLinks, OnlyTheNewWindowThePersonAskedForLeavesWithOnlyTheMessageFields) {
  struct Case {
    LinkRequest request;
    bool user_gesture;
    std::string uri;
    std::optional<std::string> handed_on;
  };
  const LinkRequest kNew = LinkRequest::NewWindow;
  // Field names are compared decoded and without regard to case, but kept fields are written as
  // they came: `%61ttach=b` is dropped as attach, while `%53ubject=s` stays. Empty names and empty
  // fields go, and `body` without a value stays. When no field is left the `?` goes too, as does a
  // fragment. An encoded `%26` inside a value does not start a new field, so that body is handed
  // on whole.
  const Case cases[] = {
      {kNew, true, "https://example.com/handbook?step=1#top", "https://example.com/handbook?step=1#top"},
      // A script's request, or a link followed in place, opens nothing.
      {kNew, false, "https://example.com/", std::nullopt},
      {kNew, false, "mailto:a@b.example", std::nullopt},
      {LinkRequest::Navigation, true, "https://example.com/", std::nullopt},
      {LinkRequest::Navigation, true, "mailto:a@b.example", std::nullopt},
      {kNew, true, "file:///etc/passwd", std::nullopt},
      // A mailto address keeps its recipients and the fields that fill in a message.
      {kNew, true, "mailto:a@b.example", "mailto:a@b.example"},
      {kNew, true, "mailto:a@b.example?attach=/home/user/.ssh/id_ed25519", "mailto:a@b.example"},
      {kNew, true,
       "MAILTO:a@b.example,c@d.example?subject=Hi%20there&Attachment=%2Fetc%2Fpasswd&body=x&cc=e@f.example",
       "mailto:a@b.example,c@d.example?subject=Hi%20there&body=x&cc=e@f.example"},
      {kNew, true,
       "mailto:?ATTACH=a&%61ttach=b&bcc=g@h.example&To=i@j.example&%53ubject=s&x-mailer=m&=v&&body",
       "mailto:?bcc=g@h.example&To=i@j.example&%53ubject=s&body"},
      {kNew, true, "mailto:a@b.example?in-reply-to=x&attachment=%2Fa#attach=b", "mailto:a@b.example"},
      {kNew, true, "mailto:a@b.example?body=a%26attach%3D%2Fx", "mailto:a@b.example?body=a%26attach%3D%2Fx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(outside_address(c.request, c.user_gesture, c.uri), c.handed_on);
  }
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
