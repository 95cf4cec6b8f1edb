// A word-level diff of two block texts for the review in the document. Each
// CJK character is its own token, so one inserted character is marked alone.

export interface DiffPart {
  readonly kind: "equal" | "insert" | "delete";
  readonly text: string;
}

const kMaxTokens = 2_000;
const kMaxCells = 250_000;

// A CJK character alone; a run of letters, digits and underscores (no CJK);
// a run of whitespace; any other single character.
const kToken = /[\u3400-\u9fff]|(?:(?![\u3400-\u9fff])[\p{L}\p{N}_])+|\s+|[^]/gu;

export function diffTokens(text: string): string[] {
  return Array.from(text.matchAll(kToken), (match) => match[0]);
}

/** The parts turning `before` into `after`, or null when the texts are too long for a word diff. */
export function wordDiff(before: string, after: string): DiffPart[] | null {
  const a = diffTokens(before);
  const b = diffTokens(after);
  const n = a.length;
  const m = b.length;
  if (n + m > kMaxTokens || n * m > kMaxCells) return null;
  // table[i][j]: the longest common subsequence of a[i..] and b[j..].
  const width = m + 1;
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i -= 1) {
    for (let j = m - 1; j >= 0; j -= 1) {
      table[i * width + j] =
        a[i] === b[j] ? table[(i + 1) * width + j + 1]! + 1 : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
    }
  }
  const parts: { kind: DiffPart["kind"]; text: string }[] = [];
  const push = (kind: DiffPart["kind"], text: string): void => {
    const last = parts[parts.length - 1];
    if (last && last.kind === kind) last.text += text;
    else parts.push({ kind, text });
  };
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      push("equal", a[i]!);
      i += 1;
      j += 1;
    } else if (j < m && (i >= n || table[i * width + j + 1]! >= table[(i + 1) * width + j]!)) {
      push("insert", b[j]!);
      j += 1;
    } else {
      push("delete", a[i]!);
      i += 1;
    }
  }
  return parts;
}
