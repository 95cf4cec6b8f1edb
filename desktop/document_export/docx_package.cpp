/*
 * Serializes the document model into the XML parts of a Word package and zips them in memory.
 * package_bytes first runs document_xml, whose BodyWriter descends from tables and paragraphs to
 * runs and pictures. On the way it fills two shared collections: the relationships that give links
 * and pictures their ids, and the media list that points at the PNG bytes. Hence the body must be
 * written before the relationship part and the media entries are produced. The remaining parts are
 * built independently from the model, and the finished archive is read back out of a libzip
 * buffer.
 */
#include "desktop/document_export/docx_package.h"

#include <zip.h>

#include <pugixml.hpp>

#include <memory>
#include <sstream>

#include "core/text/utf8.h"

namespace orvo::desktop::document_export::docx {
namespace {

// pugixml treats prefixed names as plain strings, so each prefix used in a part has to be bound to
// one of these URIs by hand on an enclosing element.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kWp = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kPic = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr const char* kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
// The trailing slash matters: a type name such as "image" or "styles" is appended directly.
constexpr const char* kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The declaration is written by hand to include the encoding and standalone attributes, so pugixml
// is told to leave out its own. Raw format adds no indentation or line breaks between elements.
std::string xml_text(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + out.str();
}

pugi::xml_node child(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

// A string_view need not end in a null character, hence the temporary string. pugixml copies the
// value and escapes markup characters when saving, but it does not remove characters XML forbids;
// text from the document goes through xml_safe for that.
void attr(pugi::xml_node node, const char* name, std::string_view value) {
  node.append_attribute(name).set_value(std::string(value).c_str());
}
void attr(pugi::xml_node node, const char* name, std::int64_t value) {
  node.append_attribute(name).set_value(static_cast<long long>(value));
}
void attr(pugi::xml_node node, const char* name, std::uint64_t value) {
  node.append_attribute(name).set_value(static_cast<unsigned long long>(value));
}
// Without this overload an int argument would be ambiguous between the signed and unsigned 64-bit
// versions.
void attr(pugi::xml_node node, const char* name, int value) { attr(node, name, std::int64_t{value}); }

// WordprocessingML stores most simple properties as an element with a single w:val attribute; this
// writes that pair.
void val(pugi::xml_node parent, const char* name, std::string_view value) {
  attr(child(parent, name), "w:val", value);
}
void val(pugi::xml_node parent, const char* name, int value) { attr(child(parent, name), "w:val", value); }

// Collects relationships of one part, numbered rId1, rId2, ...
class Relationships {
 public:
  // The id comes from the position in the list, so entries must not be removed or reordered once
  // an id is handed out. Equal targets are not merged: a link used twice gets two ids.
  std::string add(std::string type, std::string target, bool external = false) {
    std::string id = "rId" + std::to_string(m_items.size() + 1);
    m_items.push_back({id, std::move(type), std::move(target), external});
    return id;
  }
  // Covers the entries added so far, so call it after the last add().
  std::string xml() const {
    pugi::xml_document document;
    pugi::xml_node root = child(document, "Relationships");
    attr(root, "xmlns", kPackageRels);
    for (const Item& item : m_items) {
      pugi::xml_node node = child(root, "Relationship");
      attr(node, "Id", item.id);
      attr(node, "Type", item.type);
      attr(node, "Target", xml_safe(item.target));
      // Marks a target outside the package, such as a web address. Without it a reader would look
      // for a part of that name inside the archive.
      if (item.external) attr(node, "TargetMode", "External");
    }
    return xml_text(document);
  }

 private:
  struct Item {
    std::string id, type, target;
    bool external;
  };
  std::vector<Item> m_items;
};

// `bytes` points into the Picture of the source document and owns nothing; the document must
// outlive the writing of the archive.
struct Media {
  std::string name;  // "media/imageN.png"
  const std::string* bytes;
};

// Writes body elements under a given parent node. The schema fixes the order of child elements
// within most of these nodes, so the order of the calls in each method is part of the format and
// must be kept when properties are added.
class BodyWriter {
 public:
  BodyWriter(Relationships& relationships, std::vector<Media>& media)
      : m_relationships(relationships), m_media(media) {}

  // Used for runs and for the paragraph mark alike; `parent` decides which of them the properties
  // belong to.
  void run_format(pugi::xml_node parent, const RunFormat& format) {
    pugi::xml_node rpr = child(parent, "w:rPr");
    if (format.fonts) {
      pugi::xml_node fonts = child(rpr, "w:rFonts");
      attr(fonts, "w:ascii", format.fonts->ascii);
      attr(fonts, "w:hAnsi", format.fonts->ascii);
      attr(fonts, "w:eastAsia", format.fonts->east_asian);
    }
    if (format.bold) {
      // The variants ending in Cs apply to complex scripts such as Arabic, which ignore the plain
      // w:b and w:i.
      child(rpr, "w:b");
      child(rpr, "w:bCs");
    }
    if (format.italic) {
      child(rpr, "w:i");
      child(rpr, "w:iCs");
    }
    if (format.strike) child(rpr, "w:strike");
    if (format.color) val(rpr, "w:color", *format.color);
    if (format.underline) val(rpr, "w:u", "single");
    if (format.shading) {
      pugi::xml_node shading = child(rpr, "w:shd");
      attr(shading, "w:val", "clear");
      attr(shading, "w:color", "auto");
      attr(shading, "w:fill", *format.shading);
    }
  }

  // Adds the drawing to `run` and registers the image. The media list supplies the number, so the
  // first picture becomes image1.png, and the same number serves as drawing id, which keeps the
  // ids distinct within the document.
  void picture(pugi::xml_node run, const Picture& picture) {
    std::size_t number = m_media.size() + 1;
    std::string file = "image" + std::to_string(number) + ".png";
    m_media.push_back({"media/" + file, &picture.png});
    // The target is relative to word/document.xml; package_bytes stores the same file under
    // "word/media/".
    std::string rid = m_relationships.add(std::string(kRelBase) + "image", "media/" + file);
    pugi::xml_node inline_node = child(child(run, "w:drawing"), "wp:inline");
    for (const char* side : {"distT", "distB", "distL", "distR"}) attr(inline_node, side, 0);
    // The size is given twice: here for the space reserved in the line and in a:ext below for the
    // drawn shape. Both use the same values, or the picture would not fit its space.
    pugi::xml_node extent = child(inline_node, "wp:extent");
    attr(extent, "cx", picture.cx);
    attr(extent, "cy", picture.cy);
    pugi::xml_node doc_pr = child(inline_node, "wp:docPr");
    attr(doc_pr, "id", static_cast<std::uint64_t>(number));
    attr(doc_pr, "name", "Picture " + std::to_string(number));
    pugi::xml_node locks = child(child(inline_node, "wp:cNvGraphicFramePr"), "a:graphicFrameLocks");
    attr(locks, "xmlns:a", kA);
    attr(locks, "noChangeAspect", 1);
    pugi::xml_node graphic = child(inline_node, "a:graphic");
    attr(graphic, "xmlns:a", kA);
    pugi::xml_node data = child(graphic, "a:graphicData");
    attr(data, "uri", kPic);
    pugi::xml_node pic = child(data, "pic:pic");
    attr(pic, "xmlns:pic", kPic);
    pugi::xml_node nv = child(pic, "pic:nvPicPr");
    pugi::xml_node c_nv = child(nv, "pic:cNvPr");
    attr(c_nv, "id", static_cast<std::uint64_t>(number));
    attr(c_nv, "name", file);
    child(nv, "pic:cNvPicPr");
    pugi::xml_node fill = child(pic, "pic:blipFill");
    // The relationship id is the only link between this drawing and its image file.
    attr(child(fill, "a:blip"), "r:embed", rid);
    child(child(fill, "a:stretch"), "a:fillRect");
    pugi::xml_node sp = child(pic, "pic:spPr");
    pugi::xml_node xfrm = child(sp, "a:xfrm");
    pugi::xml_node off = child(xfrm, "a:off");
    attr(off, "x", 0);
    attr(off, "y", 0);
    pugi::xml_node ext = child(xfrm, "a:ext");
    attr(ext, "cx", picture.cx);
    attr(ext, "cy", picture.cy);
    pugi::xml_node geometry = child(sp, "a:prstGeom");
    attr(geometry, "prst", "rect");
    child(geometry, "a:avLst");
  }

  void run(pugi::xml_node parent, const Run& run) {
    pugi::xml_node node = child(parent, "w:r");
    run_format(node, run.format);
    for (const RunItem& item : run.items) {
      if (const auto* text = std::get_if<RunText>(&item)) {
        pugi::xml_node t = child(node, "w:t");
        // Without "preserve" a reader may drop spaces at the ends of the text, gluing together
        // words split over two runs, as in a bold word followed by " and".
        attr(t, "xml:space", "preserve");
        // Cleaned here at the last moment, so callers may pass raw document text.
        t.text().set(xml_safe(text->text).c_str());
      } else if (std::holds_alternative<RunBreak>(item)) {
        child(node, "w:br");
      } else {
        picture(node, std::get<Picture>(item));
      }
    }
  }

  // Writes properties first, then the items in order. A paragraph without items still yields a
  // w:p, which the format accepts as an empty line and requires in an otherwise empty table cell.
  void paragraph(pugi::xml_node parent, const Paragraph& paragraph) {
    pugi::xml_node p = child(parent, "w:p");
    pugi::xml_node ppr = child(p, "w:pPr");
    if (paragraph.style) val(ppr, "w:pStyle", *paragraph.style);
    if (paragraph.keep_next) child(ppr, "w:keepNext");
    // w:numId names a numbering instance, not an abstract definition; it has to match an id
    // written by numbering_xml.
    if (paragraph.numbering) {
      pugi::xml_node num = child(ppr, "w:numPr");
      val(num, "w:ilvl", paragraph.numbering->level);
      val(num, "w:numId", paragraph.numbering->id);
    }
    if (paragraph.left_indent) attr(child(ppr, "w:ind"), "w:left", *paragraph.left_indent);
    switch (paragraph.alignment) {
      case Alignment::Left: val(ppr, "w:jc", "left"); break;
      case Alignment::Center: val(ppr, "w:jc", "center"); break;
      case Alignment::Right: val(ppr, "w:jc", "right"); break;
      // Writes nothing, so the alignment of the style applies; Left is different, as it is stated
      // explicitly.
      case Alignment::Default: break;
    }
    if (paragraph.mark) run_format(ppr, *paragraph.mark);
    for (const ParagraphItem& item : paragraph.items) {
      if (const auto* plain = std::get_if<Run>(&item)) {
        run(p, *plain);
      } else {
        const auto& link = std::get<Hyperlink>(item);
        pugi::xml_node hyperlink = child(p, "w:hyperlink");
        // The address itself goes to the relationships part as an external target; the body holds
        // just the id.
        attr(hyperlink, "r:id", m_relationships.add(std::string(kRelBase) + "hyperlink", link.target, true));
        for (const Run& linked : link.runs) run(hyperlink, linked);
      }
    }
  }

  void table(pugi::xml_node parent, const Table& table) {
    pugi::xml_node tbl = child(parent, "w:tbl");
    pugi::xml_node tpr = child(tbl, "w:tblPr");
    pugi::xml_node width = child(tpr, "w:tblW");
    // Type "auto" leaves the width to the reader's layout; the 0 is not a real width.
    attr(width, "w:w", 0);
    attr(width, "w:type", "auto");
    pugi::xml_node borders = child(tpr, "w:tblBorders");
    for (const char* side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
      pugi::xml_node border = child(borders, side);
      attr(border, "w:val", "single");
      // Border sizes count eighths of a point, so 4 is half a point.
      attr(border, "w:sz", 4);
      attr(border, "w:space", 0);
      attr(border, "w:color", "auto");
    }
    // Starts at 1 so that a table without cells still has a grid column and the division below
    // cannot be by zero. Otherwise the widest row decides.
    std::size_t columns = 1;
    for (const TableRow& row : table.rows) columns = std::max(columns, row.size());
    pugi::xml_node grid = child(tbl, "w:tblGrid");
    // Shares the text width of 9,638 twips equally: three columns get 3,212 each, and the rounding
    // loses 2 twips. The number matches the page size and margins set in docx_document.
    for (std::size_t i = 0; i < columns; ++i)
      attr(child(grid, "w:gridCol"), "w:w", 9638 / static_cast<int>(columns));
    for (const TableRow& row : table.rows) {
      pugi::xml_node tr = child(tbl, "w:tr");
      // A row needs at least one cell to be a valid table row.
      const TableRow empty_row(1);
      // Both operands are const lvalues of one type, so the loop refers to the existing row and
      // copies no cells. Rows shorter than the grid are not padded.
      for (const TableCell& cell : row.empty() ? empty_row : row) {
        pugi::xml_node tc = child(tr, "w:tc");
        pugi::xml_node tcpr = child(tc, "w:tcPr");
        pugi::xml_node cell_width = child(tcpr, "w:tcW");
        attr(cell_width, "w:w", 0);
        attr(cell_width, "w:type", "auto");
        if (cell.shading) {
          pugi::xml_node shading = child(tcpr, "w:shd");
          attr(shading, "w:val", "clear");
          attr(shading, "w:color", "auto");
          attr(shading, "w:fill", *cell.shading);
        }
        paragraph(tc, cell.paragraph);
      }
    }
  }

 private:
  Relationships& m_relationships;
  std::vector<Media>& m_media;
};

// Binds the w and r prefixes that the WordprocessingML parts share; document_xml adds the three
// drawing prefixes itself.
pugi::xml_node root_of(pugi::xml_document& document, const char* name) {
  pugi::xml_node root = child(document, name);
  attr(root, "xmlns:w", kW);
  attr(root, "xmlns:r", kR);
  return root;
}

// Besides returning the XML it appends to `relationships` and `media`, so it must run before
// either is read.
std::string document_xml(const Document& source, Relationships& relationships, std::vector<Media>& media) {
  pugi::xml_document document;
  pugi::xml_node root = root_of(document, "w:document");
  attr(root, "xmlns:wp", kWp);
  attr(root, "xmlns:a", kA);
  attr(root, "xmlns:pic", kPic);
  pugi::xml_node body = child(root, "w:body");
  BodyWriter writer(relationships, media);
  for (const BodyElement& element : source.body) {
    if (const auto* paragraph = std::get_if<Paragraph>(&element))
      writer.paragraph(body, *paragraph);
    else
      writer.table(body, std::get<Table>(element));
  }
  // The section properties have to be the last child of w:body; they set page size and margins for
  // the whole document.
  pugi::xml_node section = child(body, "w:sectPr");
  pugi::xml_node size = child(section, "w:pgSz");
  attr(size, "w:w", source.page.width);
  attr(size, "w:h", source.page.height);
  pugi::xml_node margins = child(section, "w:pgMar");
  attr(margins, "w:top", source.page.top);
  attr(margins, "w:right", source.page.right);
  attr(margins, "w:bottom", source.page.bottom);
  attr(margins, "w:left", source.page.left);
  attr(margins, "w:header", source.page.header);
  attr(margins, "w:footer", source.page.footer);
  attr(margins, "w:gutter", source.page.gutter);
  return xml_text(document);
}

// ascii covers the basic Latin characters and hAnsi the other Western ones; giving both the same
// font keeps accented letters in the same face.
void fonts_node(pugi::xml_node rpr, const Fonts& fonts) {
  pugi::xml_node node = child(rpr, "w:rFonts");
  attr(node, "w:ascii", fonts.ascii);
  attr(node, "w:hAnsi", fonts.ascii);
  attr(node, "w:eastAsia", fonts.east_asian);
}

std::string styles_xml(const Document& source) {
  pugi::xml_document document;
  pugi::xml_node root = root_of(document, "w:styles");
  pugi::xml_node defaults = child(child(child(root, "w:docDefaults"), "w:rPrDefault"), "w:rPr");
  fonts_node(defaults, source.default_fonts);
  // Sizes are in half-points: 22 is 11 points. w:szCs repeats the size for complex scripts.
  val(defaults, "w:sz", source.default_size);
  val(defaults, "w:szCs", source.default_size);
  // The default paragraph style, applied to paragraphs that name no style. The styles below refer
  // to its id in w:basedOn and w:next, so the id has to stay "Normal" in all three places.
  pugi::xml_node normal = child(root, "w:style");
  attr(normal, "w:type", "paragraph");
  attr(normal, "w:default", 1);
  attr(normal, "w:styleId", "Normal");
  val(normal, "w:name", "Normal");
  child(normal, "w:qFormat");
  for (const ParagraphStyle& style : source.styles) {
    pugi::xml_node node = child(root, "w:style");
    attr(node, "w:type", "paragraph");
    attr(node, "w:styleId", style.id);
    val(node, "w:name", style.name);
    val(node, "w:basedOn", "Normal");
    // After a heading, pressing Enter continues in body text instead of another heading.
    val(node, "w:next", "Normal");
    val(node, "w:uiPriority", style.ui_priority);
    child(node, "w:qFormat");
    pugi::xml_node ppr = child(node, "w:pPr");
    // Both values are attributes of one element, which is therefore created if either is set. A
    // style with neither inherits its spacing.
    if (style.spacing_before || style.spacing_after) {
      pugi::xml_node spacing = child(ppr, "w:spacing");
      if (style.spacing_before) attr(spacing, "w:before", *style.spacing_before);
      if (style.spacing_after) attr(spacing, "w:after", *style.spacing_after);
    }
    // This level places the style in the navigation pane and in tables of contents; Title has none
    // and stays out.
    if (style.outline_level) val(ppr, "w:outlineLvl", *style.outline_level);
    pugi::xml_node rpr = child(node, "w:rPr");
    fonts_node(rpr, style.fonts);
    if (style.bold) {
      child(rpr, "w:b");
      child(rpr, "w:bCs");
    }
    val(rpr, "w:color", style.color);
    val(rpr, "w:sz", style.size);
    val(rpr, "w:szCs", style.size);
  }
  return xml_text(document);
}

std::string numbering_xml(const Document& source) {
  pugi::xml_document document;
  pugi::xml_node root = root_of(document, "w:numbering");
  // The schema orders every abstractNum before every num.
  for (const AbstractNumbering& abstract : source.abstract_numberings) {
    pugi::xml_node node = child(root, "w:abstractNum");
    attr(node, "w:abstractNumId", abstract.id);
    val(node, "w:multiLevelType", "hybridMultilevel");
    for (const NumberingLevel& level : abstract.levels) {
      pugi::xml_node lvl = child(node, "w:lvl");
      attr(lvl, "w:ilvl", level.level);
      val(lvl, "w:start", level.start);
      val(lvl, "w:numFmt", level.format);
      val(lvl, "w:lvlText", level.text);
      val(lvl, "w:lvlJc", "left");
      pugi::xml_node ind = child(child(lvl, "w:pPr"), "w:ind");
      attr(ind, "w:left", level.left);
      attr(ind, "w:hanging", level.hanging);
    }
  }
  // Several instances may share one abstract definition. A start override makes such an instance
  // begin at its own number; without it Word would carry on the count of an earlier list with the
  // same definition.
  for (const NumberingInstance& instance : source.numbering_instances) {
    pugi::xml_node node = child(root, "w:num");
    attr(node, "w:numId", instance.id);
    val(node, "w:abstractNumId", instance.abstract_id);
    for (const LevelOverride& override_level : instance.overrides) {
      pugi::xml_node lvl = child(node, "w:lvlOverride");
      attr(lvl, "w:ilvl", override_level.level);
      val(lvl, "w:startOverride", override_level.start);
    }
  }
  return xml_text(document);
}

std::string font_table_xml(const Document& source) {
  pugi::xml_document document;
  pugi::xml_node root = root_of(document, "w:fonts");
  // Empty fields are left out instead of being written as empty elements. The alternative name is
  // what lets a reader without the font pick a near match.
  for (const FontTableEntry& entry : source.font_table) {
    pugi::xml_node font = child(root, "w:font");
    attr(font, "w:name", xml_safe(entry.name));
    if (!entry.alt_names.empty()) val(font, "w:altName", xml_safe(entry.alt_names));
    if (!entry.family.empty()) val(font, "w:family", entry.family);
    if (!entry.pitch.empty()) val(font, "w:pitch", entry.pitch);
  }
  return xml_text(document);
}

std::string settings_xml() {
  pugi::xml_document document;
  pugi::xml_node root = root_of(document, "w:settings");
  // Distance between default tab stops in twips: 720 is half an inch.
  val(root, "w:defaultTabStop", 720);
  return xml_text(document);
}

std::string core_xml(const Document& source) {
  pugi::xml_document document;
  pugi::xml_node root = child(document, "cp:coreProperties");
  attr(root, "xmlns:cp", "http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
  attr(root, "xmlns:dc", "http://purl.org/dc/elements/1.1/");
  // The title comes from the document and may hold control characters, so it is cleaned like body
  // text.
  child(root, "dc:title").text().set(xml_safe(source.title).c_str());
  return xml_text(document);
}

std::string app_xml() {
  pugi::xml_document document;
  pugi::xml_node root = child(document, "Properties");
  attr(root, "xmlns", "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties");
  child(root, "Application").text().set("Orvo Plen");
  return xml_text(document);
}

// Tells a reader the type of each part. Extension defaults cover the relationship files and the
// pictures, so a further image needs no entry.
std::string content_types_xml() {
  pugi::xml_document document;
  pugi::xml_node root = child(document, "Types");
  attr(root, "xmlns", "http://schemas.openxmlformats.org/package/2006/content-types");
  auto add_default = [&](const char* extension, const char* type) {
    pugi::xml_node node = child(root, "Default");
    attr(node, "Extension", extension);
    attr(node, "ContentType", type);
  };
  add_default("rels", "application/vnd.openxmlformats-package.relationships+xml");
  add_default("xml", "application/xml");
  add_default("png", "image/png");
  // The "xml" default says nothing about a part's role, so each Word and property part is named
  // here. A part added to package_bytes needs an entry here and a relationship as well. Part names
  // start with a slash, unlike the names of the archive entries.
  auto add_override = [&](const char* part, const char* type) {
    pugi::xml_node node = child(root, "Override");
    attr(node, "PartName", part);
    attr(node, "ContentType", type);
  };
  constexpr const char* kWml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  add_override("/word/document.xml", (std::string(kWml) + "document.main+xml").c_str());
  add_override("/word/styles.xml", (std::string(kWml) + "styles+xml").c_str());
  add_override("/word/numbering.xml", (std::string(kWml) + "numbering+xml").c_str());
  add_override("/word/settings.xml", (std::string(kWml) + "settings+xml").c_str());
  add_override("/word/fontTable.xml", (std::string(kWml) + "fontTable+xml").c_str());
  add_override("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  add_override("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  return xml_text(document);
}

// Releases the libzip handles on every return path. The archive goes first, dropping its changes,
// and then the reference to the source. After a successful zip_close the archive handle is gone,
// so package_bytes must set the pointer to null.
struct ZipArchive {
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
    if (source != nullptr) zip_source_free(source);
  }
};

// Adds `bytes` as one entry without copying them: libzip reads the buffer during zip_close, so the
// string must stay alive and unchanged until then.
bool add_entry(zip_t* archive, const std::string& name, const std::string& bytes, bool compress) {
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return false;
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  // A successful zip_file_add takes over the source; after a failure it still belongs to the
  // caller and has to be freed here.
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                  compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0;
}

}  // namespace

// Makes text fit for XML 1.0. A byte that does not decode becomes U+FFFD, and decoding resumes one
// byte later, so one bad byte does not swallow its neighbours: "a", 0xFF, "b" keeps both letters.
// Valid but forbidden characters are dropped, so "a", 0x01, "b" becomes "ab".
std::string xml_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = core::text::decode_utf8_at(text, at);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    char32_t c = decoded->code_point;
    // Tab, line feed and carriage return are the permitted control characters below 0x20.
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
    if (allowed) out.append(text.substr(at, decoded->length));
    at += decoded->length;
  }
  return out;
}

// Builds the XML parts, zips them in memory and returns the archive, or nullopt if a libzip step
// fails. `document` must stay unchanged during the call, as the media list points into it.
std::optional<std::string> package_bytes(const Document& document) {
  Relationships document_relationships;
  std::vector<Media> media;
  std::string main = document_xml(document, document_relationships, media);
  // Added after the body, so these ids follow those of links and pictures. Their numbers do not
  // matter, since a reader finds these parts by type.
  document_relationships.add(std::string(kRelBase) + "styles", "styles.xml");
  document_relationships.add(std::string(kRelBase) + "numbering", "numbering.xml");
  document_relationships.add(std::string(kRelBase) + "settings", "settings.xml");
  document_relationships.add(std::string(kRelBase) + "fontTable", "fontTable.xml");
  Relationships package_relationships;
  package_relationships.add(std::string(kRelBase) + "officeDocument", "word/document.xml");
  package_relationships.add(
      "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
      "docProps/core.xml");
  package_relationships.add(std::string(kRelBase) + "extended-properties", "docProps/app.xml");

  // Each XML string is kept here until the archive is closed, because the entries refer to these
  // buffers.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", content_types_xml()},
      {"_rels/.rels", package_relationships.xml()},
      {"docProps/core.xml", core_xml(document)},
      {"docProps/app.xml", app_xml()},
      {"word/document.xml", std::move(main)},
      {"word/_rels/document.xml.rels", document_relationships.xml()},
      {"word/styles.xml", styles_xml(document)},
      {"word/numbering.xml", numbering_xml(document)},
      {"word/settings.xml", settings_xml()},
      {"word/fontTable.xml", font_table_xml(document)},
  };

  // Declared after `parts` and `media`, hence destroyed before them: the libzip handles are gone
  // before the memory they point into.
  ZipArchive zip;
  zip_error_t error;
  zip_error_init(&error);
  zip.source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (zip.source == nullptr) return std::nullopt;
  // The archive takes over one reference to the source and gives it up in zip_close. This second
  // one, released by ZipArchive, keeps the buffer readable afterwards.
  zip_source_keep(zip.source);
  zip_error_init(&error);
  zip.archive = zip_open_from_source(zip.source, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) return std::nullopt;
  // Bound by reference on purpose: entries keep pointers to these strings, and a copy made for the
  // loop would be gone before zip_close reads it.
  for (const auto& [name, bytes] : parts)
    if (!add_entry(zip.archive, name, bytes, true)) return std::nullopt;
  // Pictures are stored uncompressed, since PNG data is already deflated and a second pass would
  // cost time for little gain.
  for (const Media& item : media)
    if (!add_entry(zip.archive, "word/" + item.name, *item.bytes, false)) return std::nullopt;
  // The entries are read, compressed and written into the source at this point. On failure the
  // archive handle stays valid, and ZipArchive discards it.
  if (zip_close(zip.archive) != 0) return std::nullopt;
  zip.archive = nullptr;

  if (zip_source_open(zip.source) != 0) return std::nullopt;
  std::string bytes;
  // Seeking to the end and asking for the position gives the archive's size; tell returns a
  // negative value on error, which the size check also catches.
  if (zip_source_seek(zip.source, 0, SEEK_END) == 0) {
    zip_int64_t size = zip_source_tell(zip.source);
    if (size > 0 && zip_source_seek(zip.source, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<std::size_t>(size));
      // A short read clears the buffer, so a truncated archive is reported as failure and not
      // returned.
      if (zip_source_read(zip.source, bytes.data(), static_cast<zip_uint64_t>(size)) != size) bytes.clear();
    }
  }
  zip_source_close(zip.source);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace orvo::desktop::document_export::docx
