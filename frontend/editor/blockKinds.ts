// The block kinds as the editor offers them: labels, glyphs, aliases for the
// slash menu and the Markdown shortcuts that convert a paragraph. The order is
// the order of every kind menu and of the slash menu.

export type BlockKind =
  | "paragraph"
  | "heading1"
  | "heading2"
  | "heading3"
  | "heading4"
  | "heading5"
  | "heading6"
  | "unorderedListItem"
  | "orderedListItem"
  | "todo"
  | "quote"
  | "codeBlock"
  | "table"
  | "thematicBreak"
  | "image"
  | "fileReference";

export type BlockKindGroup = "text" | "heading" | "list" | "block" | "insert";

export interface BlockKindEntry {
  readonly kind: BlockKind;
  readonly label: string;
  readonly shortLabel: string;
  readonly description: string;
  readonly glyph: string;
  readonly group: BlockKindGroup;
  readonly aliases: readonly string[];
  /** Texts that, followed by Space in a paragraph, convert it to this kind. */
  readonly shortcuts: readonly string[];
  /** Offered by the kind menu's conversions and by the slash menu. */
  readonly convertible: boolean;
}

function entry(
  kind: BlockKind,
  label: string,
  shortLabel: string,
  description: string,
  glyph: string,
  group: BlockKindGroup,
  aliases: readonly string[],
  shortcuts: readonly string[],
  convertible: boolean,
): BlockKindEntry {
  return { kind, label, shortLabel, description, glyph, group, aliases, shortcuts, convertible };
}

export const kBlockKindCatalogue: readonly BlockKindEntry[] = [
  entry("paragraph", "正文", "T", "普通文本段落", "¶", "text", ["p", "text", "body", "paragraph", "段落", "文本"], [], true),
  entry("heading1", "一级标题", "H1", "文档主标题", "H1", "heading", ["h1", "heading1", "heading 1", "title1", "大标题"], ["#"], true),
  entry("heading2", "二级标题", "H2", "主要章节标题", "H2", "heading", ["h2", "heading2", "heading 2", "title2", "章节"], ["##"], true),
  entry("heading3", "三级标题", "H3", "小节标题", "H3", "heading", ["h3", "heading3", "heading 3", "title3", "小标题"], ["###"], true),
  entry("heading4", "四级标题", "H4", "四级章节标题", "H4", "heading", ["h4", "heading4", "heading 4", "title4"], ["####"], true),
  entry("heading5", "五级标题", "H5", "五级章节标题", "H5", "heading", ["h5", "heading5", "heading 5", "title5"], ["#####"], true),
  entry("heading6", "六级标题", "H6", "六级章节标题", "H6", "heading", ["h6", "heading6", "heading 6", "title6"], ["######"], true),
  entry(
    "unorderedListItem",
    "无序列表",
    "•",
    "项目符号列表",
    "•",
    "list",
    ["ul", "bullet", "bullet list", "unordered list", "unordered_list", "unordered-list", "项目符号"],
    ["-", "*"],
    true,
  ),
  entry(
    "orderedListItem",
    "有序列表",
    "1.",
    "带编号的列表",
    "1.",
    "list",
    ["ol", "numbered", "numbered list", "ordered list", "ordered_list", "ordered-list", "编号列表"],
    ["1."],
    true,
  ),
  entry(
    "todo",
    "任务列表",
    "☑",
    "可勾选的任务",
    "☐",
    "list",
    ["task", "todo", "to do", "check", "checkbox", "任务", "清单"],
    ["[]", "[ ]"],
    true,
  ),
  entry("quote", "引用", "❝", "突出引用内容", "❝", "block", ["quote", "blockquote", "citation", "引文"], [">"], true),
  entry(
    "codeBlock",
    "代码块",
    "</>",
    "等宽字体代码",
    "</>",
    "block",
    ["code", "code block", "code_block", "code-block", "代码", "源码"],
    [],
    true,
  ),
  entry("table", "表格", "表", "Markdown 表格", "▦", "insert", ["table", "grid", "表格"], [], false),
  entry("thematicBreak", "分隔线", "—", "Markdown 分隔线", "—", "insert", ["divider", "rule", "horizontal rule", "分隔线"], [], false),
  entry("image", "图片", "图", "Markdown 图片", "图", "insert", ["image", "photo", "图片"], [], false),
  entry("fileReference", "文件", "文", "文件引用", "文", "insert", ["file", "attachment", "文件"], [], false),
];

export function blockKindEntry(kind: string): BlockKindEntry | undefined {
  return kBlockKindCatalogue.find((candidate) => candidate.kind === kind);
}

/** Blocks that selections treat as one unit. */
export function isAtomicKind(kind: string): boolean {
  return kind === "table" || kind === "thematicBreak" || kind === "image" || kind === "fileReference";
}
