#!/usr/bin/env bash
# Peak memory of `orvo-devtool md-import` against Debian's cmark on one 50 MB
# Markdown file of ordinary dense content: paragraphs with emphasis, links and
# code spans, headings, bullet, ordered and to-do items, quotes, fenced code
# and tables. Peak memory is the maximum resident set size of /usr/bin/time.
# Usage: bench-md-import-memory.sh [BUILD_DIR]   (the build tree must hold orvo-devtool)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
doc="$(mktemp --suffix=.md)"
trap 'rm -f "$doc"' EXIT

python3 - "$doc" <<'PY'
import sys
unit = """# Section heading with *emphasis*

A paragraph of ordinary prose with **strong words**, *emphasis*, `inline code`, a
[link to somewhere](https://example.com/path?q=1 "title") and ~~struck~~ text that
runs over several lines, as notes usually do, before it ends here.

- a bullet item with *emphasis*
- another bullet with a [link](https://example.com)
  - an indented bullet
1. first ordered item
2. second ordered item with `code`
- [ ] an open task
- [x] a finished task

> a quoted line with **strong** text

```python
def example(value):
    return value * 2
```

| name | value |
|------|------:|
| one  | 1     |
| two  | 2     |

---

"""
target = 50_000_000
text = (unit * (target // len(unit) + 1))[:target]
text = text[: text.rfind("\n\n") + 2]
open(sys.argv[1], "w").write(text)
PY

peak() {  # prints the peak resident set size in MiB of the command given
  /usr/bin/time -f '%M' -o /dev/stderr "$@" <"$doc" 2>&1 >/dev/null | tail -n 1 |
    awk '{ printf "%.0f MiB", $1 / 1024 }'
}
echo "document: $(stat -c %s "$doc") bytes"
echo "orvo-devtool md-import: $(peak "$build/tools/orvo-devtool" md-import)"
echo "cmark $(cmark --version | head -n 1 | awk '{print $2}'): $(peak cmark)"
