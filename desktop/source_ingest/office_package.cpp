#include "desktop/source_ingest/office_package.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <unordered_map>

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

// The ZIP reader's failures in the person's words (libzip's own texts are
// English), by libzip's error code; `entry` names the part that was asked for.
std::string zip_error_text(int code, std::string_view entry = {}) {
  switch (code) {
    case ZIP_ER_NOZIP: return "不是 ZIP 压缩文档";
    case ZIP_ER_NOENT: return "缺少 " + std::string(entry);
    case ZIP_ER_INCONS: return "目录与内容不一致";
    case ZIP_ER_MULTIDISK: return "不支持分卷压缩文档";
    case ZIP_ER_CRC: return "数据校验（CRC）不符";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "压缩数据已损坏";
    case ZIP_ER_COMPNOTSUPP: return "不支持的压缩方式";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "内容已加密";
    case ZIP_ER_EOF: return "文件意外结束";
    case ZIP_ER_MEMORY: return "内存不足";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL: return "读取失败";
    default: return "无法读取（ZIP 错误 " + std::to_string(code) + "）";
  }
}

std::string zip_error_text(zip_error_t* error) { return zip_error_text(zip_error_code_zip(error)); }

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
  // libzip opens no bytes at all as a new, empty archive.
  if (bytes.empty()) return std::unexpected(invalid_archive(zip_error_text(ZIP_ER_NOZIP)));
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
      return std::unexpected(invalid_archive(zip_error_text(zip_get_error(opened))));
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
  if (file == nullptr)
    return std::unexpected(
        invalid_archive(zip_error_text(zip_error_code_zip(zip_get_error(opened)), entry_name)));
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
    if (got < 0) return std::unexpected(invalid_archive(zip_error_text(zip_file_get_error(file))));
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

std::string_view prefix_of(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

constexpr std::string_view kMarkupCompatibility =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The namespaces whose elements hold their text in paragraphs and text
// elements this reader reads: the formats' own vocabularies (transitional
// and strict) and Office 2010's shapes, text boxes, groups and canvases in
// documents, its drawing extensions (math on slides) and its slide
// extensions. Not among them, for instance, the symbol extension of Word
// 2015, whose character is an attribute: its fallback holds the text.
constexpr std::string_view kUnderstoodNamespaces[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
    "http://schemas.openxmlformats.org/drawingml/2006/main",
    "http://purl.oclc.org/ooxml/drawingml/main",
    "http://schemas.openxmlformats.org/presentationml/2006/main",
    "http://purl.oclc.org/ooxml/presentationml/main",
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
    "http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing",
    "http://schemas.openxmlformats.org/drawingml/2006/picture",
    "http://purl.oclc.org/ooxml/drawingml/picture",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
    "http://schemas.openxmlformats.org/officeDocument/2006/math",
    "http://purl.oclc.org/ooxml/officeDocument/math",
    "urn:schemas-microsoft-com:vml",
    "urn:schemas-microsoft-com:office:office",
    "urn:schemas-microsoft-com:office:word",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing",
    "http://schemas.microsoft.com/office/drawing/2010/main",
    "http://schemas.microsoft.com/office/powerpoint/2010/main",
};

// Markup compatibility: Word and PowerPoint write a text box or a shape as
// an AlternateContent holding the same content twice, a Choice for readers
// that know the newer markup and a Fallback (a legacy picture with its own
// copy of the text) for the others. Of each AlternateContent one branch is
// read: the first Choice whose required namespaces (the prefixes of its
// Requires attribute, as bound where it stands) are all understood, else the
// Fallback, else none; the others are skipped whole. The filter sees every
// start and end tag and tracks the namespace declarations in scope: for each
// prefix the stack of its bindings, innermost last, so that a lookup costs
// the same however many declarations are in scope. A declaration goes out of
// scope with the element that made it, a skipped branch's own included.
class AlternateContentFilter {
 public:
  // Whether the element just started, and what it holds, is read.
  bool enter(std::string_view name, const XML_Char** attributes) {
    ++m_depth;
    if (m_skipped > 0) {
      ++m_skipped;
      return false;
    }
    // An element's own declarations are in scope for its name and its
    // Requires attribute.
    declare(attributes);
    if (!m_open.empty() && m_open.back().depth == m_depth - 1) {
      Alternatives& alternatives = m_open.back();
      const bool read = !alternatives.taken &&
                        ((is_compatibility(name, "Choice") && understood(requirements(attributes))) ||
                         is_compatibility(name, "Fallback"));
      if (read) {
        alternatives.taken = true;
        return true;
      }
      m_skipped = 1;
      return false;
    }
    if (is_compatibility(name, "AlternateContent")) m_open.push_back({m_depth, false});
    return true;
  }

  // Whether the element just ended was read.
  bool leave() {
    const int depth = m_depth--;
    if (m_skipped > 1) {
      --m_skipped;
      return false;
    }
    while (!m_declared.empty() && m_declared.back().depth == depth) {
      m_declared.back().bindings->pop_back();
      m_declared.pop_back();
    }
    if (m_skipped == 1) {  // the skipped branch itself
      m_skipped = 0;
      return false;
    }
    if (!m_open.empty() && m_open.back().depth == depth) m_open.pop_back();
    return true;
  }

  // Whether text here is read.
  bool reading() const { return m_skipped == 0; }

 private:
  struct PrefixHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view prefix) const { return std::hash<std::string_view>{}(prefix); }
  };
  struct Declared {
    int depth;                           // of the element that declared it
    std::vector<std::string>* bindings;  // its prefix's stack, the declaration on top
  };
  struct Alternatives {
    int depth;   // of the AlternateContent element
    bool taken;  // a branch has been read
  };

  void declare(const XML_Char** attributes) {
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
      const std::string_view attribute_name = attribute[0];
      std::string_view prefix;
      if (attribute_name.starts_with("xmlns:"))
        prefix = attribute_name.substr(6);
      else if (attribute_name != "xmlns")
        continue;
      auto scope = m_scopes.find(prefix);
      if (scope == m_scopes.end())
        scope = m_scopes.emplace(std::string(prefix), std::vector<std::string>()).first;
      scope->second.emplace_back(attribute[1]);
      // Elements of an unordered map keep their address when it grows.
      m_declared.push_back({m_depth, &scope->second});
    }
  }

  std::optional<std::string_view> namespace_of(std::string_view prefix) const {
    const auto scope = m_scopes.find(prefix);
    if (scope == m_scopes.end() || scope->second.empty()) return std::nullopt;
    return std::string_view(scope->second.back());
  }

  bool is_compatibility(std::string_view name, std::string_view local) const {
    return local_name(name) == local && namespace_of(prefix_of(name)) == kMarkupCompatibility;
  }

  static std::string_view requirements(const XML_Char** attributes) {
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2)
      if (std::string_view(attribute[0]) == "Requires") return attribute[1];
    return {};
  }

  // Every prefix of the whitespace-separated list bound to an understood namespace.
  bool understood(std::string_view prefixes) const {
    std::size_t at = 0;
    while (at < prefixes.size()) {
      const std::size_t start = prefixes.find_first_not_of(" \t\r\n", at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(prefixes.find_first_of(" \t\r\n", start), prefixes.size());
      const auto uri = namespace_of(prefixes.substr(start, end - start));
      if (!uri || std::find(std::begin(kUnderstoodNamespaces), std::end(kUnderstoodNamespaces), *uri) ==
                      std::end(kUnderstoodNamespaces))
        return false;
      at = end;
    }
    return true;
  }

  int m_depth = 0;    // open elements
  int m_skipped = 0;  // open elements of a branch not read, its own included
  std::unordered_map<std::string, std::vector<std::string>, PrefixHash, std::equal_to<>> m_scopes;
  std::vector<Declared> m_declared;  // innermost last
  std::vector<Alternatives> m_open;
};

// The XML reader's failures in the person's words (expat's own texts are
// English), by expat's error code.
std::string xml_error_text(XML_Error code) {
  switch (code) {
    case XML_ERROR_NO_MEMORY: return "内存不足";
    case XML_ERROR_SYNTAX: return "语法错误";
    case XML_ERROR_NO_ELEMENTS: return "没有元素";
    case XML_ERROR_INVALID_TOKEN: return "无效的标记或字符";
    case XML_ERROR_UNCLOSED_TOKEN: return "标记没有结束";
    case XML_ERROR_PARTIAL_CHAR: return "字符不完整";
    case XML_ERROR_TAG_MISMATCH: return "结束标签与开始标签不匹配";
    case XML_ERROR_DUPLICATE_ATTRIBUTE: return "属性重复";
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT: return "根元素之后还有内容";
    case XML_ERROR_PARAM_ENTITY_REF: return "不允许的参数实体引用";
    case XML_ERROR_UNDEFINED_ENTITY: return "未定义的实体";
    case XML_ERROR_RECURSIVE_ENTITY_REF: return "递归的实体引用";
    case XML_ERROR_BAD_CHAR_REF: return "字符引用无效";
    case XML_ERROR_BINARY_ENTITY_REF:
    case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
    case XML_ERROR_EXTERNAL_ENTITY_HANDLING: return "不允许的外部实体引用";
    case XML_ERROR_MISPLACED_XML_PI: return "XML 声明不在文档开头";
    case XML_ERROR_UNKNOWN_ENCODING: return "未知的编码";
    case XML_ERROR_INCORRECT_ENCODING: return "声明的编码与内容不符";
    case XML_ERROR_UNCLOSED_CDATA_SECTION: return "CDATA 段没有结束";
    case XML_ERROR_XML_DECL: return "XML 声明有误";
    case XML_ERROR_TEXT_DECL: return "文本声明有误";
    case XML_ERROR_PUBLICID: return "公共标识符中有非法字符";
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH: return "实体展开超过安全限制";
    default: return "无法解析（XML 错误 " + std::to_string(static_cast<int>(code)) + "）";
  }
}

struct ParagraphReader {
  XML_Parser parser = nullptr;
  std::string_view xml;
  std::optional<std::string_view> style_element;
  AlternateContentFilter alternatives;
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
    if (!self.alternatives.enter(name, attributes)) return;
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
    } else if (empty && (local == "br" || local == "cr")) {
      self.buffer += '\n';
    } else if (empty && local == "tab") {
      self.buffer += '\t';
    } else if (empty && local == "noBreakHyphen") {
      // The hyphen a search for the written word types.
      self.buffer += '-';
    }
  }

  static void on_end(void* data, const XML_Char* name) {
    auto& self = *static_cast<ParagraphReader*>(data);
    if (!self.alternatives.leave()) return;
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
    if (self.depth > 0 && self.in_text && self.alternatives.reading())
      self.buffer.append(text, static_cast<std::size_t>(length));
  }

  // With a default handler set, references to entities the document declares
  // itself are handed here instead of being expanded: only the predefined
  // entities and character references resolve.
  static void on_default(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ParagraphReader*>(data);
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (self.depth > 0 && self.in_text && self.alternatives.reading() && piece.starts_with('&'))
      self.fail("未定义的实体 " + std::string(piece));
  }

  static void on_skipped(void* data, const XML_Char* name, int) {
    auto& self = *static_cast<ParagraphReader*>(data);
    if (self.depth > 0 && self.in_text && self.alternatives.reading())
      self.fail("未定义的实体 &" + std::string(name) + ";");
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
    return std::unexpected(SourceIngestError::make(SourceIngestErrc::InvalidXml, "内存不足"));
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
      std::string reason = reader.failure ? *reader.failure : xml_error_text(XML_GetErrorCode(parser));
      reason += "（第 " + std::to_string(XML_GetCurrentLineNumber(parser)) + " 行，第 " +
                std::to_string(XML_GetCurrentColumnNumber(parser)) + " 列）";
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
