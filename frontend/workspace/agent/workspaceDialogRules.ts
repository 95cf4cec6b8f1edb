// The workspace draft dialog's rules without a screen: queries, candidates,
// the selection of at most 16 documents, and what is submitted.

import { utf8Length } from "./selectionPayload";

export const kMaxWorkspaceDocuments = 16;
export const kMaxQueries = 4;
const kMaxQueryBytes = 512;

export const kQueryInvalidMessage = "搜索词不能为空，且不能超过 512 UTF-8 字节。";
export const kQueryRepeatedMessage = "搜索词不能重复；每个任务最多执行 4 轮本地搜索。";
export const kSearchFailedMessage = "本地候选搜索未完成，请重试。";

export interface Candidate {
  readonly documentId: string;
  readonly location: string;
  readonly excerpt: string;
  readonly expansion: boolean;
}

export interface WorkspaceDialogState {
  readonly selected: readonly string[];
  readonly candidates: readonly Candidate[];
  readonly firstSearch: readonly string[];
  readonly approvedExpansions: readonly string[];
  readonly queries: readonly string[];
  readonly pinnedDocumentId: string | null;
}

/** The state a dialog opens with: the open active document selected and pinned. */
export function initialDialogState(openActiveDocumentId: string | null): WorkspaceDialogState {
  return {
    selected: openActiveDocumentId === null ? [] : [openActiveDocumentId],
    candidates:
      openActiveDocumentId === null
        ? []
        : [
            {
              documentId: openActiveDocumentId,
              location: "当前文档",
              excerpt: "从当前文档入口显式固定，不会自动获得其他文档。",
              expansion: false,
            },
          ],
    firstSearch: [],
    approvedExpansions: [],
    queries: [],
    pinnedDocumentId: openActiveDocumentId,
  };
}

/** The query to run, or the error text that refuses it. */
export function checkQuery(input: string, queries: readonly string[]): { query: string } | { error: string } {
  const query = input.trim();
  if (query === "" || utf8Length(query) > kMaxQueryBytes) return { error: kQueryInvalidMessage };
  if (queries.includes(query) || queries.length >= kMaxQueries) return { error: kQueryRepeatedMessage };
  return { query };
}

/** The state after a search's results: documents of active documents only, a listed candidate keeps its entry. */
export function withSearchResults(
  state: WorkspaceDialogState,
  query: string,
  results: readonly { readonly kind: string; readonly documentId?: string; readonly location: string; readonly excerpt: string }[],
  activeIds: ReadonlySet<string>,
): WorkspaceDialogState {
  const first = state.queries.length === 0;
  const listed = new Set(state.candidates.map((candidate) => candidate.documentId));
  const found: Candidate[] = [];
  const foundIds: string[] = [];
  for (const result of results) {
    if (result.kind !== "document" || result.documentId === undefined || !activeIds.has(result.documentId)) continue;
    foundIds.push(result.documentId);
    if (listed.has(result.documentId)) continue;
    listed.add(result.documentId);
    found.push({ documentId: result.documentId, location: result.location, excerpt: result.excerpt, expansion: !first });
  }
  return {
    ...state,
    candidates: [...state.candidates, ...found],
    firstSearch: first ? foundIds : state.firstSearch,
    queries: [...state.queries, query],
  };
}

/** An expansion candidate: found by a later query, not by the first, and not pinned. */
export function isExpansion(state: WorkspaceDialogState, candidate: Candidate): boolean {
  return candidate.expansion && !state.firstSearch.includes(candidate.documentId) && candidate.documentId !== state.pinnedDocumentId;
}

export function candidateMeta(state: WorkspaceDialogState, candidate: Candidate): string {
  if (candidate.documentId === state.pinnedDocumentId) return "当前文档 · 显式固定";
  if (isExpansion(state, candidate)) return "新增候选 · 待一次性授权";
  return candidate.location;
}

export function toggleLabel(state: WorkspaceDialogState, candidate: Candidate): string {
  const selected = state.selected.includes(candidate.documentId);
  const expansion = isExpansion(state, candidate);
  if (selected) return expansion ? "本次已允许" : candidate.documentId === state.pinnedDocumentId ? "已固定" : "已加入";
  return expansion ? "仅本次允许" : "允许读取";
}

export function toggleDisabled(state: WorkspaceDialogState, candidate: Candidate, busy: boolean): boolean {
  if (busy) return true;
  return !state.selected.includes(candidate.documentId) && state.selected.length >= kMaxWorkspaceDocuments;
}

export function toggled(state: WorkspaceDialogState, candidate: Candidate): WorkspaceDialogState {
  const id = candidate.documentId;
  const selected = state.selected.includes(id);
  if (!selected && state.selected.length >= kMaxWorkspaceDocuments) return state;
  const expansion = isExpansion(state, candidate);
  return {
    ...state,
    selected: selected ? state.selected.filter((item) => item !== id) : [...state.selected, id],
    approvedExpansions: !expansion
      ? state.approvedExpansions
      : selected
        ? state.approvedExpansions.filter((item) => item !== id)
        : [...state.approvedExpansions, id],
  };
}

/** The state after the document list changed: documents no longer active are dropped everywhere. */
export function withActiveDocuments(state: WorkspaceDialogState, activeIds: ReadonlySet<string>): WorkspaceDialogState {
  const keep = (id: string): boolean => activeIds.has(id);
  return {
    ...state,
    selected: state.selected.filter(keep),
    candidates: state.candidates.filter((candidate) => keep(candidate.documentId)),
    firstSearch: state.firstSearch.filter(keep),
    approvedExpansions: state.approvedExpansions.filter(keep),
  };
}

export interface WorkspaceSubmission {
  readonly instruction: string;
  readonly sourceDocumentIds: readonly string[];
  readonly outputTitle: string;
  readonly discovery: {
    readonly query: string;
    readonly additionalQueries: readonly string[];
    readonly pinnedDocumentIds: readonly string[];
    readonly approvedExpansionDocumentIds: readonly string[];
  };
}

export function canSubmit(state: WorkspaceDialogState, instruction: string, outputTitle: string, busy: boolean): boolean {
  return !busy && state.queries.length > 0 && state.selected.length > 0 && instruction.trim() !== "" && outputTitle.trim() !== "";
}

export function workspaceSubmission(state: WorkspaceDialogState, instruction: string, outputTitle: string): WorkspaceSubmission {
  const pinned = state.pinnedDocumentId;
  return {
    instruction: instruction.trim(),
    sourceDocumentIds: [...state.selected],
    outputTitle: outputTitle.trim(),
    discovery: {
      query: state.queries[0] ?? "",
      additionalQueries: state.queries.slice(1),
      pinnedDocumentIds: pinned !== null && state.selected.includes(pinned) ? [pinned] : [],
      approvedExpansionDocumentIds: state.approvedExpansions.filter((id) => state.selected.includes(id)),
    },
  };
}

/** The query log's tag of the i-th query (0-based). */
export function queryTag(index: number): string {
  return index === 0 ? "首轮" : "扩展 " + index;
}
