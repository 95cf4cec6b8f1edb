// The inline Markdown engine of the editor, shared with the task views and
// the export window. It keeps no state and touches no page: every offset is in
// UTF-16 code units of a block's source.

export {
  flattenNodes,
  headingPlainText,
  inlinePlainText,
  isEscaped,
  nodeText,
  parseInline,
  type InlineKind,
  type InlineNode,
  type ParseOptions,
} from "./inline";
export {
  needsRerender,
  renderInline,
  renderNodes,
  renderedAttributes,
  renderedHtml,
  renderedText,
  textNodeLengths,
  visibleText,
  type ReferenceDisplay,
  type RenderOptions,
  type RenderedElement,
  type RenderedElementState,
  type RenderedPiece,
} from "./render";
export {
  clampRange,
  orderedRange,
  sourceOffsetOf,
  sourceOffsetOfChildIndex,
  textNodePositionOf,
  type SourceRange,
  type TextNodePosition,
} from "./offsets";
export { inlineCode, inlineCodeFences, markdownOfRange, widenRange, wrapCore } from "./ranges";
export { formatAcrossBlocks, isRangeFormatted, toggleFormat, type BlockFormatRange, type FormatKind, type FormatMode } from "./format";
export {
  escapeLinkLabel,
  kInvalidReferenceId,
  linkAt,
  linkDestination,
  parseReferenceDestination,
  referenceLink,
  removeLink,
  writeLink,
  type EditResult,
  type ReferenceKind,
  type ReferenceLinkResult,
  type ReferenceTarget,
} from "./links";
export { blockMarkdown, blockPrefix, isListKind, ListNesting, type BlockMarkdownInput, type BlockMarkdownProperties } from "./blocks";
export { listNumbers, storedOrdinal, type NumberedBlock } from "./listNumbers";
export { kTableTemplate, parseTable, serialiseTable, type ColumnAlignment, type TableModel } from "./tables";
export { endsParagraph, legacyTableRuns, type LegacyBlockInput, type LegacyTableRun } from "./legacy";
export {
  blockRanges,
  cutsLegacyRun,
  deriveSelection,
  normaliseSelection,
  targetLength,
  type BlockRange,
  type DerivedSelection,
  type LogicalPosition,
  type LogicalSelection,
  type NormalisedSelection,
  type SelectionDirection,
  type SelectionTarget,
} from "./selection";
export {
  blockEdge,
  documentEdge,
  keepLegacyRunsWhole,
  moveByCharacter,
  moveByWord,
  moveToNeighbourBlock,
  nextWordEnd,
  previousWordStart,
  type Direction,
} from "./caret";
