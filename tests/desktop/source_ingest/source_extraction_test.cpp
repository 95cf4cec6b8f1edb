// Extraction by format: format detection, the XML paragraph reader, DOCX and
// PPTX packages (written here as stored ZIP files, with or without the
// data-descriptor flag), Markdown sections, plain text, and the PDF worker's
// text sink and reply encoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/source_ingest/office_package.h"
#include "desktop/source_ingest/pdf_worker.h"
#include "desktop/source_ingest/source_extraction.h"
#include "desktop/source_ingest/source_format.h"

namespace orvo::desktop::source_ingest {
namespace {

using core::source::ExtractedChunk;
using core::source::SourceFileFormat;

// --- a minimal ZIP writer (stored entries) ---

std::uint32_t crc32(std::string_view bytes) {
  // The register starts with all bits set and is complemented at the end, the usual ZIP CRC-32.
  // Empty input skips the loop and gives 0, since ~0xFFFFFFFF is 0.
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // Bits are taken lowest first, with the polynomial in its reflected form. The term 0 - (crc &
    // 1) is an all-ones mask when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Appends the low `width` bytes of value, least significant first, as ZIP stores its numbers:
// 0x04034b50 with width 4 comes out as the bytes 50 4B 03 04. Bits above the width are dropped
// silently, so a caller must pick a width that holds the value.
void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One file to be packed. Name and data are written as given, while the two optional settings let a
// test vary how the sizes are reported without touching the data itself.
struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data, bool trailing = false,
           std::optional<std::uint32_t> declared = std::nullopt)
      : name(std::move(entry_name)),
        data(std::move(entry_data)),
        descriptor(trailing),
        declared_size(declared) {}
  std::string name;
  std::string data;
  bool descriptor;                             // flag bit 3: sizes after the data
  // When unset, the directory states the real size. Setting it lets a one-byte entry claim to be
  // 60 MiB, so size limits can be tested without building large data.
  std::optional<std::uint32_t> declared_size;  // what the central directory claims
};

// Builds the whole archive in one pass. Local headers and data go to `out` while the matching
// directory records collect in `directory`, which is appended after the last entry and followed by
// the end record. Entries keep the order given, which the slide-order test relies on.
std::string zip_of(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const std::uint32_t crc = crc32(entry.data);
    const auto size = static_cast<std::uint32_t>(entry.data.size());
    const std::uint16_t flags = entry.descriptor ? 0x8 : 0;
    // Taken before the local header is written, because the directory record must point at the
    // header's first byte and not at the data.
    const std::size_t offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, flags, 2);
    put(out, 0, 2);  // stored
    put(out, 0, 4);  // time and date
    // With flag bit 3 set, the checksum and both sizes are zero here and the real values follow
    // the data. A reader then has to take them from the descriptor or from the directory.
    put(out, entry.descriptor ? 0 : crc, 4);
    put(out, entry.descriptor ? 0 : size, 4);
    put(out, entry.descriptor ? 0 : size, 4);
    put(out, entry.name.size(), 2);
    put(out, 0, 2);
    out += entry.name;
    out += entry.data;
    // The descriptor repeats the checksum and then both sizes. Stored data is not compressed, so
    // the compressed and uncompressed sizes are the same number.
    if (entry.descriptor) {
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, size, 4);
      put(out, size, 4);
    }
    put(directory, 0x02014b50, 4);
    put(directory, 20, 2);
    put(directory, 20, 2);
    // The flags must match those in the local header, since this record also tells a reader
    // whether the sizes trail the data.
    put(directory, flags, 2);
    put(directory, 0, 2);
    put(directory, 0, 4);
    put(directory, crc, 4);
    // The compressed size stays true even when a size is declared, so the stored bytes can still
    // be located. Only the uncompressed size in the next field carries the claim.
    put(directory, size, 4);
    put(directory, entry.declared_size.value_or(size), 4);
    put(directory, entry.name.size(), 2);
    // The zero fields from here are the extra-field length, comment length, starting disk,
    // internal attributes and external attributes. The two lengths must be zero because only the
    // name follows the record.
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 4);
    put(directory, offset, 4);
    directory += entry.name;
  }
  // Read before the directory is appended; afterwards out.size() would give the directory's end
  // instead of its start.
  const std::size_t directory_offset = out.size();
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  // The entry count is written twice, for this disk and for the whole archive, which are the same
  // in a single-disk file. The last field is a comment length of zero, so the archive ends with
  // this record.
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory.size(), 4);
  put(out, directory_offset, 4);
  put(out, 0, 2);
  return out;
}

// The text put before the paragraphs is 70 characters on a single line, and the error positions
// expected further down depend on it. For example, `<w:p><w:t>` adds 10 characters, so an entity
// right after it is reported at column 80, counting from zero. Changing this prefix shifts those
// columns.
std::string docx_body(std::string_view paragraphs) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="w"><w:body>)" +
         std::string(paragraphs) + "</w:body></w:document>";
}

// The paragraphs go straight into the shape tree without shapes or placeholders, so nothing in the
// markup says which one is a title.
std::string slide(std::string_view paragraphs) {
  return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>)" + std::string(paragraphs) +
         "</p:spTree></p:cSld></p:sld>";
}

// The parameters run in reading order, while ExtractedChunk is filled as page, text, heading,
// ordinal. Keeping the reordering here stops each test from having to repeat it.
ExtractedChunk chunk(std::uint64_t ordinal, std::optional<std::string> heading,
                     std::optional<std::int64_t> page, std::string text) {
  return ExtractedChunk{page, std::move(text), std::move(heading), ordinal};
}

// A recognised extension wins over the media type: notes.md stays Markdown although
// application/pdf is given. The media type counts when the extension is absent or empty, as in
// `readme` and `readme.`. Extensions match in either case, but media types match exactly, so
// Text/Plain is refused where text/plain is accepted.
TEST(SourceFormat, TheExtensionDecidesBeforeTheMediaType) {
  struct Case {
    const char* name;
    const char* media_type;
    // An empty value means that the name and media type together must be refused.
    std::optional<SourceFileFormat> expected;
  };
  const Case cases[] = {
      {"Report.PDF", "", SourceFileFormat::Pdf},
      {"notes.md", "application/pdf", SourceFileFormat::Markdown},
      {"readme", "text/plain", SourceFileFormat::Text},
      {".markdown", "", SourceFileFormat::Markdown},
      {"x.MDOWN", "", SourceFileFormat::Markdown},
      {"deck.pptx", "", SourceFileFormat::Pptx},
      {"doc.Docx", "", SourceFileFormat::Docx},
      {"a.text", "", SourceFileFormat::Text},
      {"data.csv", "text/csv", std::nullopt},
      {"readme", "Text/Plain", std::nullopt},
      {"readme.", "text/x-markdown", SourceFileFormat::Markdown},
      {"notes.xyz", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = detect_source_format(c.name, c.media_type);
    if (c.expected) {
      // An ASSERT leaves the test at once, so the dereference below is not reached without a
      // value. It also means that the first row failing here ends the loop.
      ASSERT_TRUE(format.has_value());
      EXPECT_EQ(*format, *c.expected);
    } else {
      ASSERT_FALSE(format.has_value());
      EXPECT_EQ(format.error().display_text(), "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown");
    }
  }
}

// Each row feeds a whole document to the reader and compares either the full list of paragraphs or
// the start of the error text. A row that expects an error gets no partial result, even when a
// complete paragraph came before the fault.
TEST(XmlParagraphs, CollectTextElementsBreaksAndTabsAndRefuseUnknownEntities) {
  struct Case {
    const char* name;
    std::string xml;
    // Each expected paragraph is its text followed by its style value, which is empty when the
    // paragraph names no style.
    std::vector<XmlParagraph> expected;
    // Null means that the row must succeed. Otherwise it is only the beginning of the message,
    // because a position in the document follows it.
    const char* error_start = nullptr;
  };
  // Some details are easy to miss in these rows. A self-closing br gives a line break, but
  // `<w:br></w:br>` gives nothing, so c and d end up adjacent. Text in instrText is left out
  // because only t elements count. A nested paragraph adds its text to the outer one with no
  // separator: out, in and side become "outinside".
  const Case cases[] = {
      {"predefined entities and character references",
       docx_body("<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#20013;&#x6587;</w:t></w:r></w:p>"),
       {{"a & b <c> 中文", std::nullopt}}},
      {"empty br and tab only",
       docx_body("<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t>"
                 "<w:br></w:br><w:t>d</w:t></w:r></w:p>"),
       {{"a\nb\tcd", std::nullopt}}},
      // What a word processor shows: a non-breaking hyphen is a hyphen (the
      // one a search types) and a carriage return a line break.
      {"non-breaking hyphens and carriage returns",
       docx_body("<w:p><w:r><w:t>co</w:t><w:noBreakHyphen/><w:t>operate, call 555</w:t><w:noBreakHyphen/>"
                 "<w:t>0100.</w:t></w:r></w:p><w:p><w:r><w:t>Line one</w:t><w:cr/><w:t>line two</w:t>"
                 "</w:r></w:p>"),
       {{"co-operate, call 555-0100.", std::nullopt}, {"Line one\nline two", std::nullopt}}},
      {"style and text outside t",
       docx_body(R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)"
                 "<w:r><w:instrText>PAGE</w:instrText><w:t>Title</w:t></w:r></w:p>"),
       {{"Title", "Heading1"}}},
      {"nested paragraph joins the outer one",
       docx_body("<w:p><w:r><w:t>out</w:t></w:r><w:p><w:r><w:t>in</w:t>"
                 "</w:r></w:p><w:r><w:t>side</w:t></w:r></w:p>"),
       {{"outinside", std::nullopt}}},
      {"empty and unclosed paragraphs are dropped",
       "<w:document xmlns:w='w'><w:p><w:t> </w:t></w:p><w:p><w:t>x</w:t></w:p>",
       {},
       "文档 XML 无效："},
      {"an entity the document declares is not expanded",
       "<!DOCTYPE d [<!ENTITY e 'boom'>]><d><w:p xmlns:w='w'><w:t>&e;</w:t></w:p></d>",
       {},
       "文档 XML 无效："},
      {"an undefined entity", docx_body("<w:p><w:t>&nbsp;</w:t></w:p>"), {}, "文档 XML 无效："},
      {"mismatched end tag", docx_body("<w:p><w:t>x</w:p></w:t>"), {}, "文档 XML 无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the local name of the element whose val attribute supplies the
    // paragraph's style.
    auto paragraphs = extract_xml_paragraphs(c.xml, "pStyle");
    if (c.error_start != nullptr) {
      ASSERT_FALSE(paragraphs.has_value());
      EXPECT_EQ(paragraphs.error().kind, SourceIngestErrc::InvalidXml);
      EXPECT_TRUE(paragraphs.error().display_text().starts_with(c.error_start))
          << paragraphs.error().display_text();
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(paragraphs.has_value()) << paragraphs.error().display_text();
      EXPECT_EQ(*paragraphs, c.expected);
    }
  }
}

// Word writes every text box and shape twice inside an AlternateContent, a
// Choice and a Fallback (a legacy picture with its own copy of the text);
// PowerPoint does the same for some shapes.
TEST(XmlParagraphs, ReadOneBranchOfEachAlternateContent) {
  // Full namespace URIs are used here because a branch is chosen by the URI its required prefix is
  // bound to, not by the prefix's spelling. Each piece starts with a space since the string is
  // joined directly to the element name.
  constexpr const char* kNamespaces =
      R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
      R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
      R"( xmlns:w16se="http://schemas.microsoft.com/office/word/2015/wordml/symex")"
      R"( xmlns:v="urn:schemas-microsoft-com:vml")";
  const auto document = [&](std::string_view body) {
    return "<w:document" + std::string(kNamespaces) + "><w:body>" + std::string(body) +
           "</w:body></w:document>";
  };
  // The box text sits in a paragraph of its own. When the box stands inside another paragraph,
  // that nested paragraph joins the outer one, which is how "Body Box tail" comes out as a single
  // entry.
  const auto box = [](std::string_view text) {
    return "<w:txbxContent><w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p></w:txbxContent>";
  };
  // The choice and the fallback carry the same text on purpose. If both branches were read, the
  // result would show "BoxBox", so each expected "Box" proves that one copy was skipped.
  const std::string choice = R"(<mc:Choice Requires="wps"><w:drawing><wps:wsp><wps:txbx>)" + box("Box") +
                             "</wps:txbx></wps:wsp></w:drawing></mc:Choice>";
  const std::string fallback = "<mc:Fallback><w:pict><v:rect><v:textbox>" + box("Box") +
                               "</v:textbox></v:rect></w:pict></mc:Fallback>";
  // The prefix w16se is declared in the document but is not one the reader understands, so this
  // choice must be passed over. It holds no text; reading it by mistake would show up as lost
  // fallback text.
  const std::string emoji = R"(<mc:Choice Requires="w16se"><w16se:symEx w16se:char="1F600"/></mc:Choice>)";
  struct Case {
    const char* name;
    std::string xml;
    std::vector<XmlParagraph> expected;
  };
  // A choice is taken only if every prefix in Requires is bound to an understood namespace, and
  // the first such choice ends the search. "wps w16se" fails on its second prefix and "zz" fails
  // because it is unbound. An AlternateContent in an unrelated namespace is an ordinary element,
  // so both of its children are read, giving " one two".
  const Case cases[] = {
      {"a text box keeps its place in its paragraph, once",
       document("<w:p><w:r><w:t>Body </w:t></w:r><w:r><mc:AlternateContent>" + choice + fallback +
                "</mc:AlternateContent></w:r><w:r><w:t> tail</w:t></w:r></w:p>"),
       {{"Body Box tail", std::nullopt}}},
      {"a box before and after body text",
       document("<w:p><w:r><mc:AlternateContent>" + choice + fallback +
                "</mc:AlternateContent></w:r></w:p><w:p><w:r><w:t>Body</w:t></w:r></w:p><w:p><w:r>"
                "<mc:AlternateContent>" +
                choice + fallback + "</mc:AlternateContent></w:r></w:p>"),
       {{"Box", std::nullopt}, {"Body", std::nullopt}, {"Box", std::nullopt}}},
      {"a choice the reader does not understand gives way to the fallback",
       document("<w:p><w:r><w:t>smile </w:t></w:r><w:r><mc:AlternateContent>" + emoji +
                "<mc:Fallback><w:t>:-)</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>"),
       {{"smile :-)", std::nullopt}}},
      {"the first understood choice wins, not the first choice",
       document("<w:p><w:r><mc:AlternateContent>" + emoji +
                R"(<mc:Choice Requires="wps"><w:t>second</w:t></mc:Choice><mc:Choice Requires="v">)"
                "<w:t>third</w:t></mc:Choice><mc:Fallback><w:t>fallback</w:t></mc:Fallback>"
                "</mc:AlternateContent></w:r></w:p>"),
       {{"second", std::nullopt}}},
      {"every required prefix must be understood, and bound",
       document(
           R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps w16se"><w:t>both</w:t></mc:Choice>)"
           R"(<mc:Choice Requires="zz"><w:t>unbound</w:t></mc:Choice>)"
           "<mc:Fallback><w:t>fallback</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>"),
       {{"fallback", std::nullopt}}},
      {"no understood choice and no fallback: nothing",
       document("<w:p><w:r><w:t>a</w:t></w:r><w:r><mc:AlternateContent>" + emoji +
                "</mc:AlternateContent></w:r><w:r><w:t>b</w:t></w:r></w:p>"),
       {{"ab", std::nullopt}}},
      {"a style in the branch not read is not the paragraph's",
       document(R"(<w:p><w:pPr><mc:AlternateContent><mc:Choice Requires="wps"><w:pStyle w:val="Body"/>)"
                R"(</mc:Choice><mc:Fallback><w:pStyle w:val="Heading1"/></mc:Fallback></mc:AlternateContent>)"
                "</w:pPr><w:r><w:t>x</w:t></w:r></w:p>"),
       {{"x", "Body"}}},
      {"alternatives nested in the branch read",
       document(R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:t>out </w:t>)"
                "<mc:AlternateContent>" +
                emoji + "<mc:Fallback><w:t>in</w:t></mc:Fallback></mc:AlternateContent></mc:Choice>" +
                fallback + "</mc:AlternateContent></w:r></w:p>"),
       {{"out in", std::nullopt}}},
      {"namespaces declared where the alternatives stand; a prefix rebound",
       R"(<w:document xmlns:w="w"><w:p><w:r><x:AlternateContent )"
       R"(xmlns:x="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
       R"(xmlns:s="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><x:Choice Requires="s">)"
       R"(<w:t>choice</w:t></x:Choice><x:Fallback><w:t>fallback</w:t></x:Fallback></x:AlternateContent>)"
       R"(<mc:AlternateContent xmlns:mc="elsewhere"><mc:Choice><w:t> one</w:t></mc:Choice>)"
       "<mc:Fallback><w:t> two</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p></w:document>",
       {{"choice one two", std::nullopt}}},
      // A declaration on a branch not read goes out of scope with it: the
      // alternatives after it read as if it were not there.
      {"a prefix rebound on a skipped choice",
       document(R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="zz" xmlns:mc="elsewhere">)"
                "<w:t>skipped</w:t></mc:Choice><mc:Fallback><w:t>fallback</w:t></mc:Fallback>"
                "</mc:AlternateContent></w:r></w:p><w:p><w:r><mc:AlternateContent>" +
                choice + fallback + "</mc:AlternateContent></w:r></w:p>"),
       {{"fallback", std::nullopt}, {"Box", std::nullopt}}},
      {"a prefix rebound on a skipped fallback",
       document("<w:p><w:r><mc:AlternateContent>" + choice +
                R"(<mc:Fallback xmlns:mc="elsewhere"><w:t>fallback</w:t></mc:Fallback></mc:AlternateContent>)"
                "</w:r></w:p><w:p><w:r><mc:AlternateContent>" +
                choice + fallback + "</mc:AlternateContent></w:r></w:p>"),
       {{"Box", std::nullopt}, {"Box", std::nullopt}}},
      {"a required prefix rebound on a skipped choice",
       document(R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="w16se" xmlns:wps="elsewhere">)"
                R"(<w:t>emoji</w:t></mc:Choice><mc:Choice Requires="wps"><w:t>second</w:t></mc:Choice>)"
                "<mc:Fallback><w:t>fallback</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>"),
       {{"second", std::nullopt}}},
      {"a prefix declared on a skipped branch is unbound after it",
       document(
           R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps">)"
           R"(<w:t>choice</w:t></mc:Choice><mc:Fallback xmlns:s="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">)"
           R"(<w:t>fallback</w:t></mc:Fallback></mc:AlternateContent><mc:AlternateContent><mc:Choice Requires="s">)"
           "<w:t> unbound</w:t></mc:Choice><mc:Fallback><w:t> after</w:t></mc:Fallback></mc:AlternateContent>"
           "</w:r></w:p>"),
       {{"choice after", std::nullopt}}},
      {"a slide's shape written twice",
       R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
       R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
       R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
       R"(xmlns:p14="http://schemas.microsoft.com/office/powerpoint/2010/main"><p:cSld><p:spTree>)"
       R"(<mc:AlternateContent><mc:Choice Requires="p14"><p:sp><p:txBody><a:p><a:r><a:t>Shape</a:t></a:r></a:p>)"
       "</p:txBody></p:sp></mc:Choice><mc:Fallback><p:sp><p:txBody><a:p><a:r><a:t>Shape</a:t></a:r></a:p>"
       "</p:txBody></p:sp></mc:Fallback></mc:AlternateContent></p:spTree></p:cSld></p:sld>",
       {{"Shape", std::nullopt}}},
  };
  // None of these rows expects an error: skipping a branch, or finding no usable one, still leaves
  // a valid document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paragraphs = extract_xml_paragraphs(c.xml, "pStyle");
    ASSERT_TRUE(paragraphs.has_value()) << paragraphs.error().display_text();
    EXPECT_EQ(*paragraphs, c.expected);
  }
}

// Text before the first heading becomes a chunk without a heading. "heading 1" and "HeadingChar"
// both open a section, while "Title" does not, so its paragraph is body text under Two. One has no
// body before the next heading, so its heading doubles as the chunk's text.
TEST(OfficePackages, DocxSectionsFollowHeadingStyles) {
  const std::string document = docx_body(
      "<w:p><w:r><w:t>Before</w:t></w:r></w:p>"
      R"(<w:p><w:pPr><w:pStyle w:val="heading 1"/></w:pPr><w:r><w:t>One</w:t></w:r></w:p>)"
      R"(<w:p><w:pPr><w:pStyle w:val="HeadingChar"/></w:pPr><w:r><w:t>Two</w:t></w:r></w:p>)"
      R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t>Body a</w:t><w:br/><w:t>soft</w:t></w:r></w:p>)"
      "<w:p><w:r><w:t>Body b</w:t></w:r></w:p>");
  // The media type is left empty, so the .docx extension alone selects the reader.
  auto extracted = extract_source("doc.docx", "", zip_of({{"word/document.xml", document}}));
  ASSERT_TRUE(extracted.has_value()) << extracted.error().display_text();
  EXPECT_EQ(extracted->format, SourceFileFormat::Docx);
  // Paragraphs within a section are joined by one newline, the same character a soft break gives,
  // so "Body a\nsoft\nBody b" holds two paragraphs. DOCX chunks carry no page number.
  const std::vector<ExtractedChunk> expected = {chunk(0, std::nullopt, std::nullopt, "Before"),
                                                chunk(1, "One", std::nullopt, "One"),
                                                chunk(2, "Two", std::nullopt, "Body a\nsoft\nBody b")};
  EXPECT_EQ(extracted->chunks, expected);
}

// Slides are sorted by the number in their name: 9 comes before 10, although the archive lists 10
// first and a plain string sort would too. Only numbered parts directly under ppt/slides count,
// which leaves out the relationships part, the layout and slide+x.
TEST(OfficePackages, PptxSlidesInNumberOrderWithTheirTitles) {
  const std::string package = zip_of({
      {"ppt/slides/slide10.xml", slide("<a:p><a:r><a:t>Ten title</a:t></a:r></a:p><a:p><a:r><a:t>bullet</a:t>"
                                       "</a:r></a:p><a:p><a:r><a:t>more</a:t></a:r></a:p>")},
      {"ppt/slides/slide9.xml", slide("<a:p><a:r><a:t>Only box</a:t></a:r></a:p>")},
      {"ppt/slides/slide11.xml", slide("<a:p><a:r><a:t> </a:t></a:r></a:p>")},
      {"ppt/slides/_rels/slide9.xml.rels", "<Relationships/>"},
      {"ppt/slideLayouts/slideLayout1.xml", slide("<a:p><a:r><a:t>layout</a:t></a:r></a:p>")},
      {"ppt/slides/slide+x.xml", slide("<a:p><a:r><a:t>not a slide</a:t></a:r></a:p>")},
  });
  auto extracted = extract_source("deck.pptx", "", package);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().display_text();
  // The page is the slide's number, while ordinals count only the chunks produced. Slide 10 has
  // several paragraphs, so its first becomes the heading. Slide 9 has just one, which stays as
  // text without a heading. Slide 11 is blank and yields no chunk.
  const std::vector<ExtractedChunk> expected = {chunk(0, std::nullopt, 9, "Only box"),
                                                chunk(1, "Ten title", 10, "bullet\nmore")};
  EXPECT_EQ(extracted->chunks, expected);
}

TEST(OfficePackages, BadPackagesAndTheDeclaredTotal) {
  const std::string document = docx_body("<w:p><w:r><w:t>text</w:t></w:r></w:p>");
  // Two entries claiming 60 MiB each: over the declared total, unless an
  // entry's sizes trail its data, when the total is unknown and not tested.
  const std::uint32_t sixty = 60u << 20;
  struct Case {
    const char* name;
    std::string bytes;
    // An empty value means that the package must be extracted despite its odd sizes.
    std::optional<SourceIngestErrc> error;
  };
  // One flagged entry is enough to make the total unknown, even when the large claims are on other
  // entries. Those entries may each claim over 50 MiB because they are not the part being read.
  // The row for a single large entry sets the flag as well, so its refusal comes from the limit on
  // one entry and not from the total.
  const Case cases[] = {
      {"not a zip", "plain text", SourceIngestErrc::InvalidArchive},
      {"no document part", zip_of({{"word/other.xml", document}}), SourceIngestErrc::InvalidArchive},
      {"declared total over the cap",
       zip_of({{"word/document.xml", document}, {"a.bin", "a", false, sixty}, {"b.bin", "b", false, sixty}}),
       SourceIngestErrc::ArchiveTooLarge},
      {"declared total unknown with flag bit 3",
       zip_of({{"word/document.xml", document, true},
               {"a.bin", "a", false, sixty},
               {"b.bin", "b", false, sixty}}),
       std::nullopt},
      {"one entry declared over 50 MiB", zip_of({{"word/document.xml", document, true, (50u << 20) + 1}}),
       SourceIngestErrc::ArchiveTooLarge},
      {"empty body", zip_of({{"word/document.xml", docx_body("")}}), SourceIngestErrc::NoExtractableText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_source("doc.docx", "", c.bytes);
    if (c.error) {
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error().kind, *c.error) << extracted.error().display_text();
    } else {
      EXPECT_TRUE(extracted.has_value()) << extracted.error().display_text();
    }
  }
}

// A package that is no ZIP archive, or lacks its part, is refused in the
// person's words, whatever the ZIP reader makes of it.
TEST(OfficePackages, EmptyAndForeignFilesAreInvalidArchives) {
  struct Case {
    const char* name;
    const char* file_name;
    std::string bytes;
    std::string expected;
  };
  // The same wording is expected for empty input, plain text, a PDF and a truncated package, so
  // the user is not shown the different reasons behind them.
  const std::string not_zip = "压缩文档结构无效：不是 ZIP 压缩文档";
  // The truncated package keeps 40 bytes: the 30-byte local header and the first 10 bytes of the
  // name. It still starts with a ZIP signature but has lost its directory and end record. In the
  // mismatch row the column is that of the name in the end tag: the 70-character prefix, 10 for
  // the two start tags, then `x</`, which makes 83.
  const Case cases[] = {
      {"empty docx", "a.docx", "", not_zip},
      {"empty pptx", "a.pptx", "", not_zip},
      {"text named docx", "a.docx", "plain text, not a package", not_zip},
      {"pdf named pptx", "a.pptx", "%PDF-1.4\n%%EOF\n", not_zip},
      {"a package cut short", "a.docx",
       zip_of({{"word/document.xml", docx_body("<w:p><w:t>x</w:t></w:p>")}}).substr(0, 40), not_zip},
      {"no document part", "a.docx", zip_of({{"word/other.xml", "<x/>"}}),
       "压缩文档结构无效：缺少 word/document.xml"},
      {"malformed document part", "a.docx", zip_of({{"word/document.xml", docx_body("<w:p><w:t>x</w:p>")}}),
       "文档 XML 无效：结束标签与开始标签不匹配（第 1 行，第 83 列）"},
      {"undefined entity", "a.docx",
       zip_of({{"word/document.xml", docx_body("<w:p><w:t>&nbsp;</w:t></w:p>")}}),
       "文档 XML 无效：未定义的实体（第 1 行，第 80 列）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_source(c.file_name, "", c.bytes);
    ASSERT_FALSE(extracted.has_value());
    // The whole message is compared, position included, unlike the XML reader test above, which
    // checks only its beginning.
    EXPECT_EQ(extracted.error().display_text(), c.expected);
  }
}

// Markdown is split at headings and plain text by size, and both must be valid UTF-8. The heading
// line is not repeated in a section's text unless the section has nothing else, as with "## Only".
TEST(MarkdownAndText, SectionsAndRefusals) {
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::vector<ExtractedChunk> expected;
    // Defaults to no error, so rows that succeed can leave it out.
    std::optional<SourceIngestErrc> error = std::nullopt;
  };
  // A heading may be indented by two spaces and loses its trailing blanks, but closing hashes
  // remain part of it. CRLF becomes a plain newline, and blank lines between paragraphs are kept.
  // A byte-order mark is left in the text, so the hash after it is no longer at the start of the
  // line. The bytes C0 AF are an overlong encoding, which UTF-8 forbids.
  const Case cases[] = {
      {"heading with two paragraphs",
       "a.md",
       "# Title\n\npara one\n\npara two\n",
       {chunk(0, "Title", std::nullopt, "para one\n\npara two")}},
      {"heading only", "a.md", "## Only\n", {chunk(0, "Only", std::nullopt, "Only")}},
      {"seven hashes and no blank are ordinary lines",
       "a.md",
       "####### seven\n#tag\r\nline",
       {chunk(0, std::nullopt, std::nullopt, "####### seven\n#tag\nline")}},
      {"a byte-order mark keeps the first line from being a heading",
       "a.md",
       "\xEF\xBB\xBF# Not\ntext",
       {chunk(0, std::nullopt, std::nullopt, "\xEF\xBB\xBF# Not\ntext")}},
      {"closing hashes stay", "a.md", "  # Head #  \nbody", {chunk(0, "Head #", std::nullopt, "body")}},
      {"whitespace only text", "a.txt", " \n\t \n", {}, SourceIngestErrc::NoExtractableText},
      {"invalid UTF-8 text", "a.txt", "a\xFF", {}, SourceIngestErrc::InvalidUtf8},
      {"invalid UTF-8 Markdown", "a.md", "\xC0\xAF", {}, SourceIngestErrc::InvalidUtf8},
      {"a text over 50 MiB",
       "a.txt",
       std::string(kMaxSourceFileBytes + 1, 'a'),
       {},
       SourceIngestErrc::FileTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_source(c.file_name, "", c.bytes);
    if (c.error) {
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error().kind, *c.error);
    } else {
      ASSERT_TRUE(extracted.has_value()) << extracted.error().display_text();
      EXPECT_EQ(extracted->chunks, c.expected);
    }
  }
  // Exactly 50 MiB is extracted.
  auto largest = extract_source("a.txt", "", std::string(kMaxSourceFileBytes, 'a'));
  ASSERT_TRUE(largest.has_value());
  // Text is cut into pieces of 3,000 characters: 52,428,800 bytes make 17,476 full pieces and a
  // last one of 800. The added 1 stands for that remainder and would be wrong if the limit were a
  // multiple of 3,000.
  EXPECT_EQ(largest->chunks.size(), kMaxSourceFileBytes / 3'000 + 1);
}

TEST(PdfTextSink, PlacementGivesSpacesLineBreaksAndBlankLines) {
  using Matrix = BoundedPdfTextOutput::Matrix;
  // No page has been started yet, so the first character must be refused with an error and not
  // stored.
  BoundedPdfTextOutput sink;
  EXPECT_EQ(sink.output_character(Matrix{}, 0.5, 0, 10, "x").error(),
            "PDF emitted text before beginning a page");
  sink.begin_page(1, {0, 0, 600, 800});
  // Places one glyph of width 0.5 at size 10, so it spans 5 units: A at 100 ends at 105, exactly
  // where b begins. Only begin_word makes a separator possible, so a glyph placed without it is
  // appended directly wherever it lands.
  const auto at = [&](double x, double y, std::string_view text, bool word) {
    if (word) sink.begin_word();
    Matrix matrix;
    matrix.e = x;
    matrix.f = 800 - y;  // y measured from the top
    // Inside a lambda, ASSERT returns from the lambda and not from the test, so later glyphs are
    // still placed after a failure.
    ASSERT_TRUE(sink.output_character(matrix, 0.5, 0, 10, text).has_value());
  };
  at(100, 100, "A", true);   // the first word: a blank line (normalised away later)
  at(105, 100, "b", false);  // same word: never a separator
  at(300, 100, "C", true);   // right of the previous end: a space
  at(50, 120, "D", true);    // 2 sizes lower and to the left: a blank line
  at(200, 140, "E", true);   // 2 sizes lower and to the right: a line break and a space
  at(90, 146, "F", true);    // 0.6 sizes lower, to the left: one line break
  at(95, 146, "G", true);    // touching the previous glyph: nothing
  at(60, 148, "H", true);    // back to the left on the same line: a space
  at(20, 148, "I", false);   // further left within the word: nothing
  // Reads as the glyph list above in order. G adds nothing although it begins a word, because F at
  // 90 ends at 95, where G starts.
  EXPECT_EQ(sink.pages().at(0).text, "\n\nAb C\n\nD\n E\nFG HI");
}

// The same glyphs on a page turned by a quarter, a half and three quarters
// (or drawn turned): each is placed in its text's upright frame, so the page
// reads as it does unturned, sentinels of the page start included.
TEST(PdfTextSink, ATurnedPageReadsAsTheSamePageUnturned) {
  using Matrix = BoundedPdfTextOutput::Matrix;
  struct Glyph {
    double x, y;  // the baseline's start, y measured from the top of the unturned page
    const char* text;
    bool word;
  };
  const Glyph glyphs[] = {{100, 100, "A", true}, {105, 100, "b", false}, {300, 100, "C", true},
                          {50, 120, "D", true},  {200, 140, "E", true},  {90, 146, "F", true},
                          {60, 146, "G", true}};
  constexpr double kWidth = 600, kHeight = 800;
  std::string unturned;
  for (int quarter = 0; quarter < 4; ++quarter) {
    SCOPED_TRACE(quarter);
    // An odd number of quarter turns swaps the page's sides, so the 600 by 800 page is shown as
    // 800 by 600.
    const bool sideways = quarter % 2 == 1;
    const double shown_width = sideways ? kHeight : kWidth;
    const double shown_height = sideways ? kWidth : kHeight;
    BoundedPdfTextOutput sink;
    sink.begin_page(1, {0, 0, shown_width, shown_height});
    for (const Glyph& glyph : glyphs) {
      // The unturned point and direction, turned clockwise on the page as
      // shown (top-down), then given as a matrix in its y-up space.
      double x = glyph.x, y = glyph.y, dx = 1, dy = 0;
      // One clockwise turn moves (x, y) to (height - y, x), using the height before that turn,
      // which alternates between 800 and 600. The glyph A at (100, 100) goes to (700, 100), then
      // (500, 700), then (100, 500).
      for (int i = 0; i < quarter; ++i) {
        const double height_before = i % 2 == 0 ? kHeight : kWidth;
        // The pair copies both old values before tie assigns them. Assigning x and y one after the
        // other would compute the new y from an x already overwritten.
        std::tie(x, y) = std::pair(height_before - y, x);
        std::tie(dx, dy) = std::pair(-dy, dx);
      }
      // Direction (dx, dy) top-down is (dx, -dy) y up; the glyph's up is a
      // quarter turn counter-clockwise of it.
      const Matrix matrix{dx, -dy, dy, dx, x, shown_height - y};
      if (glyph.word) sink.begin_word();
      ASSERT_TRUE(sink.output_character(matrix, 0.5, 0, 10, glyph.text).has_value());
    }
    // The first pass compares the text with itself; the literal after the loop is what pins it.
    // The three later passes are then measured against that same text.
    if (quarter == 0) unturned = sink.pages().at(0).text;
    EXPECT_EQ(sink.pages().at(0).text, unturned);
  }
  EXPECT_EQ(unturned, "\n\nAb C\n\nD\n E\nF G");
}

TEST(PdfTextSink, TheBudgetCountsSeparatorsAndStopsAtOnce) {
  // The budget is four bytes, to be filled exactly by "ab" and then by a space and "c".
  BoundedPdfTextOutput sink(4);
  sink.begin_page(1, {0, 0, 100, 100});
  BoundedPdfTextOutput::Matrix matrix;
  matrix.f = 100;  // y = 0: no blank line (and, being first, no space) before the first word
  sink.begin_word();
  ASSERT_TRUE(sink.output_character(matrix, 0.1, 0, 10, "ab").has_value());
  // The first glyph ends at 1, since 0.1 times size 10 is one unit. Starting the next word at 50
  // leaves a gap, which costs a one-byte space.
  matrix.e = 50;
  sink.begin_word();
  ASSERT_TRUE(sink.output_character(matrix, 0.1, 0, 10, "c").has_value());  // " c": 4 bytes
  // Filling the budget exactly is not a hit. The flag is set only when a further character, here
  // the fifth byte, is refused.
  EXPECT_FALSE(sink.limit_hit());
  EXPECT_EQ(sink.output_character(matrix, 0.1, 0, 10, "d").error(), "PDF extracted-text budget exceeded");
  EXPECT_TRUE(sink.limit_hit());
  // The refused character leaves the page's text as it was, so what was collected before the limit
  // can still be read.
  EXPECT_EQ(sink.pages().at(0).text, "ab c");
}

TEST(PdfReply, ErrorMessagesAreCutOnACharacterBoundary) {
  // The message is 4,997 bytes long. A cut after byte 4,095 or 4,096 would split the three-byte
  // character, so the whole character has to go and 4,094 bytes remain.
  std::string message(4'094, 'a');
  message += "中";  // bytes 4,095 to 4,097
  message += std::string(900, 'b');
  const std::string reply = encode_pdf_error_reply(message);
  // The reply starts with an eight-byte tag and a status byte, 3 for this error. The explicit
  // length makes the comparison cover exactly these nine bytes.
  EXPECT_EQ(reply.substr(0, 9), std::string("ORVPDF01\x03", 9));
  // The length is four bytes, most significant first: 0x0FFE is 4,094. The literal begins with
  // zero bytes, so without a stated length the string would be empty.
  EXPECT_EQ(reply.substr(9, 4), std::string("\0\0\x0f\xfe", 4));  // 4,094
  EXPECT_EQ(reply.size(), 13u + 4'094u);
  const std::string pages = encode_pdf_pages_reply({{1, "x"}, {2, ""}});
  // Status 0 is followed by the page count, then by each page's number, text length and text. The
  // parts add up to 8 + 1 + 4 + 9 + 8 = 30 bytes. A page without text is still sent, with length
  // 0, so it keeps its place.
  EXPECT_EQ(pages, std::string("ORVPDF01\0\0\0\0\2\0\0\0\1\0\0\0\1x\0\0\0\2\0\0\0\0", 30));
}

}  // namespace
}  // namespace orvo::desktop::source_ingest
