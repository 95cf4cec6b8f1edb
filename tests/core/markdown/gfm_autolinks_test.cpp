/*
 * Checks which byte ranges of a text gfm_autolinks reports as addresses. A helper prints the text
 * with each reported range bracketed, so the table test compares readable strings instead of
 * offsets. A second test checks the marker offsets, which that printed form leaves out.
 */
#include "core/markdown/gfm_autolinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::markdown {
namespace {

// The addresses of a text as the autolink extension of cmark-gfm 0.29 links
// them (each checked against `cmark-gfm -e autolink`), with the run each
// takes in before its trailing punctuation goes: "[link|run]" per address,
// the e-mail addresses "{link}".
std::string marked(std::string_view text) {
  std::string out;
  // End of the input already copied to the output. The loop relies on links arriving in text order
  // without overlap, since each gap is measured from here to the next start.
  std::size_t done = 0;
  for (const GfmAutolink& link : gfm_autolinks(text)) {
    out.append(text.substr(done, link.start - done));
    if (link.email) {
      out += "{" + std::string(text.substr(link.start, link.end - link.start)) + "}";
      // An e-mail link prints no trailing part, so copying resumes at its end and a following "."
      // appears outside the braces.
      done = link.end;
      continue;
    }
    out += "[" + std::string(text.substr(link.start, link.end - link.start)) + "|" +
           std::string(text.substr(link.end, link.run_end - link.end)) + "]";
    done = link.run_end;
  }
  out.append(text.substr(done));
  return out;
}

TEST(GfmAutolinks, FindsAddressesAsTheReaderLinksThem) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Rows whose expected text equals the input assert that nothing links, such as a host with an
  // underscore in either of its last two labels.
  const std::vector<Case> cases = {
      {"see https://example.com/s?q=cats&lang=en now", "see [https://example.com/s?q=cats&lang=en|] now"},
      {"https://x.org/my_file_/ and https://x.org/a_b_.",
       "[https://x.org/my_file_/|] and [https://x.org/a_b|_.]"},
      {"https://e.org/~jane", "[https://e.org/~jane|]"},
      {"(https://en.wikipedia.org/wiki/Foo_(bar)).", "([https://en.wikipedia.org/wiki/Foo_(bar)|).]"},
      {"https://e.org/a?b=c&amp;", "[https://e.org/a?b=c|&amp;]"},
      {"https://e.org/a;", "[https://e.org/a|;]"},
      {"HTTPS://E.org/x ftp://f.org/y", "[HTTPS://E.org/x|] [ftp://f.org/y|]"},
      {"xhttp://e.org/ mailto://e.org/ http:// http://_a.b/",
       "xhttp://e.org/ mailto://e.org/ http:// http://_a.b/"},
      {"1http://e.org/", "1[http://e.org/|]"},
      {"a_b.c_d.e", "a_b.c_d.e"},
      {"http://a_b.c_d.e/ http://ab.c.d_e/", "http://a_b.c_d.e/ http://ab.c.d_e/"},
      {"www.example.com/a_(b)_ end", "[www.example.com/a_(b)|_] end"},
      {"(www.e.org) *www.e.org* xwww.e.org www.e", "([www.e.org|)] *[www.e.org|*] xwww.e.org [www.e|]"},
      {"https://e.org/x<y https://e.org/z", "[https://e.org/x|]<y [https://e.org/z|]"},
      {"https://e.org/a，中文", "[https://e.org/a，中文|]"},
      {"mail first_last@example.com, x", "mail {first_last@example.com}, x"},
      {"a.b-c+d@e-f.example.org. x_@y.org", "{a.b-c+d@e-f.example.org}. {x_@y.org}"},
      {"a@b x@y.z1 @e.org a@e.org_", "a@b x@y.z1 @e.org a@e.org_"},
      {"see https://e.org/ or me@e.org", "see [https://e.org/|] or {me@e.org}"},
  };
  for (const Case& c : cases) EXPECT_EQ(marked(c.text), c.expected) << c.text;
}

TEST(GfmAutolinks, MarkerIsTheByteThatBreaksTheAddress) {
  // Markers count from the start of the whole text, not of the link: "https" fills bytes 2 to 6,
  // "www" 17 to 19.
  const std::vector<GfmAutolink> links = gfm_autolinks("a https://e.org/ www.e.org");
  // Stops the test here on a wrong count, before the indexing below could read past the end.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].marker, 7u);   // the ":" of "https://"
  EXPECT_EQ(links[1].marker, 20u);  // the "." after "www"
}

}  // namespace
}  // namespace orvo::core::markdown
