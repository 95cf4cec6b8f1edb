#!/usr/bin/env python3
"""Prints, as sorted JSON, the facts python-docx (Debian's python3-docx) reads
from a DOCX file: page and margins, styles by id, numbering instances with
their start overrides, picture extents, hyperlink targets, and the
properties of to-do and quote paragraphs. Used by docx_check.py against a
golden file. Usage: docx_facts.py FILE.docx"""

import json
import sys

import docx
from docx.oxml.ns import qn

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def val(element, tag):
    found = element.find(tag) if element is not None else None
    return None if found is None else found.get(qn("w:val"))


def facts(path):
    document = docx.Document(path)
    section = document.sections[0]
    page = {name: getattr(section, name).twips for name in (
        "page_width", "page_height", "top_margin", "bottom_margin", "left_margin", "right_margin",
        "header_distance", "footer_distance", "gutter")}
    page["orientation"] = str(section.orientation)

    styles = {}
    for style in document.styles:
        if style.type != docx.enum.style.WD_STYLE_TYPE.PARAGRAPH or style.style_id == "Normal":
            continue
        pformat = style.paragraph_format
        styles[style.style_id] = {
            "name": style.name,
            "basedOn": style.base_style.style_id if style.base_style is not None else None,
            "next": style.next_paragraph_style.style_id if style.next_paragraph_style is not None else None,
            "uiPriority": style.priority,
            "sizePt": style.font.size.pt if style.font.size else None,
            "bold": style.font.bold,
            "color": str(style.font.color.rgb) if style.font.color.rgb is not None else None,
            "fontAscii": style.font.name,
            "spaceBefore": pformat.space_before.twips if pformat.space_before is not None else None,
            "spaceAfter": pformat.space_after.twips if pformat.space_after is not None else None,
            "outlineLevel": val(style.element.find(qn("w:pPr")), qn("w:outlineLvl")),
        }

    numbering = document.part.numbering_part.element
    abstracts = []
    for abstract in numbering.findall(qn("w:abstractNum")):
        levels = abstract.findall(qn("w:lvl"))
        abstracts.append({
            "id": abstract.get(qn("w:abstractNumId")),
            "formats": sorted({val(level, qn("w:numFmt")) for level in levels}),
            "texts": [val(level, qn("w:lvlText")) for level in levels],
            "indents": [[level.find(qn("w:pPr")).find(qn("w:ind")).get(qn("w:left")),
                         level.find(qn("w:pPr")).find(qn("w:ind")).get(qn("w:hanging"))] for level in levels],
        })
    instances = []
    for num in numbering.findall(qn("w:num")):
        overrides = [[o.get(qn("w:ilvl")), val(o, qn("w:startOverride"))] for o in num.findall(qn("w:lvlOverride"))]
        instances.append([num.get(qn("w:numId")), val(num, qn("w:abstractNumId")), overrides])
    order = [child.tag.replace(W, "") for child in numbering]

    pictures = [[shape.width, shape.height] for shape in document.inline_shapes]
    links = sorted(rel.target_ref for rel in document.part.rels.values() if rel.is_external)

    paragraphs = []
    for paragraph in document.paragraphs:
        text = paragraph.text
        ppr = paragraph._p.pPr
        entry = {"text": text, "style": paragraph.style.style_id}
        if ppr is not None and ppr.numPr is not None:
            entry["numbering"] = [ppr.numPr.numId.val, ppr.numPr.ilvl.val]
        if paragraph.paragraph_format.left_indent is not None:
            entry["leftIndent"] = paragraph.paragraph_format.left_indent.twips
        if paragraph.alignment is not None:
            entry["alignment"] = str(paragraph.alignment)
        mark = ppr.find(qn("w:rPr")) if ppr is not None else None
        if mark is not None:
            entry["mark"] = {"italic": mark.find(qn("w:i")) is not None, "color": val(mark, qn("w:color"))}
        struck = [run.text for run in paragraph.runs if run.font.strike]
        if struck:
            entry["struck"] = struck
        paragraphs.append(entry)

    tables = []
    for table in document.tables:
        tables.append([[cell.text for cell in row.cells] for row in table.rows])

    return {"page": page, "styles": styles, "abstractNumberings": abstracts, "numberingInstances": instances,
            "numberingOrder": order, "pictures": pictures, "hyperlinks": links, "paragraphs": paragraphs,
            "tables": tables, "title": document.core_properties.title}


if __name__ == "__main__":
    print(json.dumps(facts(sys.argv[1]), ensure_ascii=False, indent=1, sort_keys=True))
