"""The Markdown files the import benchmarks read: `dense` notes (headings,
emphasis, links, lists, to-dos, quotes, fenced code, tables, rules) and `short`
paragraphs of a few words, each cut to about the size asked for at a block
boundary.

Usage: python3 bench/markdown_corpus.py dense|short BYTES OUTPUT.md"""
import sys

DENSE_UNIT = """# Section heading with *emphasis*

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


def dense(target):
    text = (DENSE_UNIT * (target // len(DENSE_UNIT) + 1))[:target]
    return text[: text.rfind("\n\n") + 2]


def short(target):
    lines, size, i = [], 0, 0
    while size < target:
        line = "Short paragraph %d with a few *plain* words.\n\n" % i
        lines.append(line)
        size += len(line)
        i += 1
    return "".join(lines)


if __name__ == "__main__":
    shape, size, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(output, "w") as out:
        out.write({"dense": dense, "short": short}[shape](size))
