#include "desktop/source_ingest/office_package.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::desktop::source_ingest {
namespace {

using core::source::ExtractedChunk;
using core::source::SourceSection;

constexpr std::uint64_t kReadStep = 64 * 1024;

SourceIngestError invalid_archive(std::string message) {
  return SourceIngestError::make(SourceIngestErrc::InvalidArchive, std::move(message));
}
SourceIngestError too_large() { return SourceIngestError::make(SourceIngestErrc::ArchiveTooLarge); }

std::uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i - 1]);
  return value;
}

// The names of the central directory's entries whose general-purpose flag
// bit 3 is set, read from the bytes themselves: libzip does not report the
// flag. Walks the end-of-central-directory record (ZIP64 included); a
// directory it cannot walk yields no names, which keeps the declared-total
// test in force.
std::set<std::string, std::less<>> trailing_descriptor_names(std::string_view bytes) {
  std::set<std::string, std::less<>> names;
  if (bytes.size() < 22) return names;
  const std::size_t lowest = bytes.size() > 22 + 65'535 ? bytes.size() - 22 - 65'535 : 0;
  std::size_t eocd = std::string_view::npos;
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (little_endian(bytes, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return names;
  std::uint64_t count = little_endian(bytes, eocd + 10, 2);
  std::uint64_t offset = little_endian(bytes, eocd + 16, 4);
  if ((count == 0xFFFF || offset == 0xFFFF'FFFF) && eocd >= 20 &&
      little_endian(bytes, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t record = little_endian(bytes, eocd - 20 + 8, 8);
    if (record > bytes.size() || bytes.size() - record < 56 || little_endian(bytes, record, 4) != 0x06064b50)
      return names;
    count = little_endian(bytes, record + 32, 8);
    offset = little_endian(bytes, record + 48, 8);
  }
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > bytes.size() || bytes.size() - at < 46 || little_endian(bytes, at, 4) != 0x02014b50) return {};
    const std::uint64_t flags = little_endian(bytes, at + 8, 2);
    const std::uint64_t name_length = little_endian(bytes, at + 28, 2);
    const std::uint64_t extra_length = little_endian(bytes, at + 30, 2);
    const std::uint64_t comment_length = little_endian(bytes, at + 32, 2);
    const std::uint64_t end = at + 46 + name_length + extra_length + comment_length;
    if (end > bytes.size()) return {};
    if ((flags & 0x8) != 0) names.emplace(bytes.substr(at + 46, name_length));
    at = end;
  }
  return names;
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

struct SourceArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

SourceArchive::SourceArchive(SourceArchive&&) noexcept = default;
SourceArchive& SourceArchive::operator=(SourceArchive&&) noexcept = default;
SourceArchive::~SourceArchive() = default;

IngestResult<SourceArchive> checked_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(invalid_archive(std::move(text)));
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (opened == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return std::unexpected(invalid_archive(std::move(text)));
  }
  zip_error_fini(&error);
  SourceArchive archive;
  archive.m_handle = std::make_unique<SourceArchive::Handle>();
  archive.m_handle->archive = opened;

  const auto flagged = trailing_descriptor_names(bytes);
  const zip_int64_t count = zip_get_num_entries(opened, 0);
  std::uint64_t total = 0;  // saturating: past the cap either way
  bool total_known = true;
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(opened, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0)
      return std::unexpected(invalid_archive(zip_strerror(opened)));
    SourceArchive::Entry entry;
    entry.name = (stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr ? stat.name : "";
    entry.declared_size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    entry.trailing_descriptor = flagged.contains(entry.name);
    if (entry.trailing_descriptor) total_known = false;
    total = entry.declared_size > UINT64_MAX - total ? UINT64_MAX : total + entry.declared_size;
    archive.m_entries.push_back(std::move(entry));
  }
  if (total_known && total > kMaxPackageExpandedBytes) return std::unexpected(too_large());
  return archive;
}

IngestResult<std::string> read_archive_entry(SourceArchive& archive, std::string_view entry_name) {
  zip_t* opened = archive.m_handle->archive;
  const std::string name(entry_name);
  zip_file_t* file = zip_fopen(opened, name.c_str(), ZIP_FL_ENC_RAW);
  if (file == nullptr) return std::unexpected(invalid_archive(zip_strerror(opened)));
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};

  zip_stat_t stat;
  zip_stat_init(&stat);
  std::uint64_t declared = 0;
  if (zip_stat(opened, name.c_str(), ZIP_FL_ENC_RAW, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0)
    declared = stat.size;
  if (declared > kMaxPackageEntryBytes) return std::unexpected(too_large());

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(declared));
  while (true) {
    // Never more than one byte past either cap.
    const std::uint64_t entry_room = kMaxPackageEntryBytes + 1 - bytes.size();
    const std::uint64_t package_room = kMaxPackageExpandedBytes + 1 - archive.m_bytes_read;
    const std::uint64_t step = std::min({kReadStep, entry_room, package_room});
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + step);
    const zip_int64_t got = zip_fread(file, bytes.data() + old_size, step);
    if (got < 0) return std::unexpected(invalid_archive(zip_file_strerror(file)));
    bytes.resize(old_size + static_cast<std::size_t>(got));
    archive.m_bytes_read += static_cast<std::uint64_t>(got);
    if (bytes.size() > kMaxPackageEntryBytes || archive.m_bytes_read > kMaxPackageExpandedBytes)
      return std::unexpected(too_large());
    if (got == 0) break;
  }
  return bytes;
}

// --- XML ---

namespace {

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

struct ParagraphReader {
  XML_Parser parser = nullptr;
  std::string_view xml;
  std::optional<std::string_view> style_element;
  int depth = 0;
  bool in_text = false;
  std::string buffer;
  std::optional<std::string> style;
  std::vector<XmlParagraph> paragraphs;
  std::optional<std::string> failure;  // our own reason to stop

  void fail(std::string reason) {
    if (!failure) failure = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }

  // Whether the tag just started was written as an empty element ("<br/>").
  bool started_empty() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (at < 0 || count < 2) return false;
    const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
    return end <= xml.size() && xml[end - 2] == '/' && xml[end - 1] == '>';
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& self = *static_cast<ParagraphReader*>(data);
    const std::string_view local = local_name(name);
    const bool empty = self.started_empty();
    if (local == "p") {
      if (self.depth == 0) {
        self.buffer.clear();
        self.style.reset();
        self.depth = 1;
      } else {
        ++self.depth;
      }
      return;
    }
    if (self.depth == 0) return;
    if (local == "t") {
      self.in_text = true;
    } else if (self.style_element && local == *self.style_element) {
      self.style.reset();
      for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
        if (local_name(attribute[0]) == "val") {
          self.style = std::string(attribute[1]);
          break;
        }
      }
    } else if (empty && local == "br") {
      self.buffer += '\n';
    } else if (empty && local == "tab") {
      self.buffer += '\t';
    }
  }

  static void on_end(void* data, const XML_Char* name) {
    auto& self = *static_cast<ParagraphReader*>(data);
    const std::string_view local = local_name(name);
    if (local == "t") {
      self.in_text = false;
    } else if (local == "p" && self.depth > 0) {
      if (--self.depth == 0) {
        std::string text = core::source::normalize_text(self.buffer);
        if (!text.empty()) self.paragraphs.push_back(XmlParagraph{std::move(text), std::move(self.style)});
        self.style.reset();
      }
    }
  }

  static void on_text(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ParagraphReader*>(data);
    if (self.depth > 0 && self.in_text) self.buffer.append(text, static_cast<std::size_t>(length));
  }

  // With a default handler set, references to entities the document declares
  // itself are handed here instead of being expanded: only the predefined
  // entities and character references resolve.
  static void on_default(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ParagraphReader*>(data);
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (self.depth > 0 && self.in_text && piece.starts_with('&'))
      self.fail("undefined entity " + std::string(piece));
  }

  static void on_skipped(void* data, const XML_Char* name, int) {
    auto& self = *static_cast<ParagraphReader*>(data);
    if (self.depth > 0 && self.in_text) self.fail("undefined entity &" + std::string(name) + ";");
  }

  static int on_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;  // never loaded
  }
};

}  // namespace

IngestResult<std::vector<XmlParagraph>> extract_xml_paragraphs(
    std::string_view xml, std::optional<std::string_view> style_element) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr)
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::InvalidXml, "out of memory"));
  struct Freer {
    XML_Parser parser;
    ~Freer() { XML_ParserFree(parser); }
  } freer{parser};
  ParagraphReader reader;
  reader.parser = parser;
  reader.xml = xml;
  reader.style_element = style_element;
  XML_SetUserData(parser, &reader);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser, ParagraphReader::on_start, ParagraphReader::on_end);
  XML_SetCharacterDataHandler(parser, ParagraphReader::on_text);
  XML_SetDefaultHandler(parser, ParagraphReader::on_default);
  XML_SetSkippedEntityHandler(parser, ParagraphReader::on_skipped);
  XML_SetExternalEntityRefHandler(parser, ParagraphReader::on_external);

  // Fed in pieces of at most INT_MAX bytes; byte indices stay those of `xml`.
  std::size_t offset = 0;
  constexpr std::size_t kPiece = 1 << 30;
  while (true) {
    const std::size_t piece = std::min(kPiece, xml.size() - offset);
    const bool last = offset + piece == xml.size();
    if (XML_Parse(parser, xml.data() + offset, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      std::string reason = reader.failure ? *reader.failure : XML_ErrorString(XML_GetErrorCode(parser));
      reason += " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                std::to_string(XML_GetCurrentColumnNumber(parser));
      return std::unexpected(SourceIngestError::make(SourceIngestErrc::InvalidXml, std::move(reason)));
    }
    offset += piece;
    if (last) break;
  }
  return std::move(reader.paragraphs);
}

// --- DOCX and PPTX ---

IngestResult<std::vector<ExtractedChunk>> extract_docx(std::string_view bytes) {
  SourceArchive archive = TRY(checked_archive(bytes));
  const std::string document = TRY(read_archive_entry(archive, "word/document.xml"));
  const std::vector<XmlParagraph> paragraphs = TRY(extract_xml_paragraphs(document, "pStyle"));
  std::vector<SourceSection> sections;
  std::optional<std::string> heading;
  std::vector<std::string> body;
  for (const XmlParagraph& paragraph : paragraphs) {
    std::string style = paragraph.style.value_or("");
    for (char& c : style)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (paragraph.style && style.starts_with("heading")) {
      core::source::flush_section(sections, heading, body);
      heading = paragraph.text;
    } else {
      body.push_back(paragraph.text);
    }
  }
  core::source::flush_section(sections, heading, body);
  return core::source::chunk_sections(sections);
}

namespace {

constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kSlideSuffix = ".xml";

// The slide number of a slide part's name: a signed 64-bit decimal between
// the prefix and the suffix.
std::optional<std::int64_t> slide_number(std::string_view name) {
  if (name.size() <= 20 || !name.starts_with(kSlidePrefix) || !name.ends_with(kSlideSuffix))
    return std::nullopt;
  std::string_view middle =
      name.substr(kSlidePrefix.size(), name.size() - kSlidePrefix.size() - kSlideSuffix.size());
  bool negative = false;
  if (!middle.empty() && (middle.front() == '+' || middle.front() == '-')) {
    negative = middle.front() == '-';
    middle.remove_prefix(1);
  }
  if (middle.empty() ||
      !std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign, so that the lowest value fits too.
  std::string digits = (negative ? "-" : "") + std::string(middle);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

IngestResult<std::vector<ExtractedChunk>> extract_pptx(std::string_view bytes) {
  SourceArchive archive = TRY(checked_archive(bytes));
  std::vector<std::pair<std::int64_t, std::string>> slides;
  for (const SourceArchive::Entry& entry : archive.entries())
    if (auto number = slide_number(entry.name)) slides.emplace_back(*number, entry.name);
  std::stable_sort(slides.begin(), slides.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<SourceSection> sections;
  for (const auto& [number, name] : slides) {
    const std::string xml = TRY(read_archive_entry(archive, name));
    const std::vector<XmlParagraph> paragraphs = TRY(extract_xml_paragraphs(xml, std::nullopt));
    std::vector<std::string> texts;
    for (const XmlParagraph& paragraph : paragraphs)
      if (!core::text::is_blank(paragraph.text)) texts.push_back(paragraph.text);
    SourceSection section;
    section.page_number = number;
    if (texts.size() >= 2) {
      section.heading = texts.front();
      for (std::size_t i = 1; i < texts.size(); ++i) {
        if (i > 1) section.text += '\n';
        section.text += texts[i];
      }
    } else if (texts.size() == 1) {
      section.text = std::move(texts.front());
    }
    sections.push_back(std::move(section));
  }
  return core::source::chunk_sections(sections);
}

}  // namespace orvo::desktop::source_ingest
