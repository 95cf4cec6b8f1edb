#!/usr/bin/env python3
"""Writes the page's side of the command contract from the one schema of
every command's arguments and answer (desktop/commands/commands.contract):
the TypeScript types of the records, the argument and answer types of each
command, and the shape table the page's answer decoder walks
(frontend/client/commandAnswers.ts).

Usage: generate_command_contract.py SCHEMA OUTPUT.ts [--check]
With --check nothing is written: the exit status is 1 and a message says so
when OUTPUT.ts is not what SCHEMA generates.

The schema, one declaration a line (records span lines), `#` to the end of
a line a comment:
  type Name = TYPE
  record Name {                   # `record Name open {`: see below
    field: TYPE
    optionalField?: TYPE          # may be left out of the answer
  }
  command name -> TYPE                        # arguments not declared yet
  command name { a: TYPE, b?: TYPE } -> TYPE  # `{}` for none
  command "plugin:window|destroy" -> TYPE     # a name that is not a word, quoted
TYPE: string, number, integer (a safe integer), boolean, null, json (any
value), object (any JSON object), a declared name, "a literal", an inline
record `{ a: TYPE, b?: TYPE }`, map<TYPE> (an object of any keys whose
values are TYPE), TYPE[] and unions A | B. An `open` record lets the contract test accept
members it does not declare; every record accepts them at run time."""

import json
import re
import sys

PRIMITIVES = {
    "string": "string",
    "number": "number",
    "integer": "number",
    "boolean": "boolean",
    "null": "null",
    "json": "unknown",
    "object": "Readonly<Record<string, unknown>>",
}

TOKEN = re.compile(r'\s*(?:(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<text>"[^"\\]*")|(?P<punct>->|\[\]|\?:|[{}()<>|:,=]))')


class SchemaError(Exception):
    pass


def tokens(text, line_number):
    out = []
    position = 0
    text = text.rstrip()
    while position < len(text):
        match = TOKEN.match(text, position)
        if not match or match.end() == position:
            raise SchemaError(f"line {line_number}: cannot read {text[position:]!r}")
        position = match.end()
        kind = match.lastgroup
        out.append((kind, match.group(kind)))
    return out


class Parser:
    def __init__(self, items, line_number):
        self.items = items
        self.at = 0
        self.line = line_number

    def peek(self):
        return self.items[self.at] if self.at < len(self.items) else (None, None)

    def take(self, value=None):
        kind, text = self.peek()
        if kind is None or (value is not None and text != value):
            raise SchemaError(f"line {self.line}: expected {value or 'more'}, found {text!r}")
        self.at += 1
        return kind, text

    def done(self):
        return self.at >= len(self.items)

    def type(self):
        options = [self.term()]
        while self.peek()[1] == "|":
            self.take("|")
            options.append(self.term())
        return options[0] if len(options) == 1 else ("union", options)

    def term(self):
        kind, text = self.peek()
        if text == "(":
            self.take("(")
            shape = self.type()
            self.take(")")
        elif text == "{":
            shape = ("record", self.fields())
        elif kind == "text":
            self.take()
            shape = ("literal", json.loads(text))
        elif text == "map" and self.items[self.at + 1 : self.at + 2] == [("punct", "<")]:
            self.take()
            self.take("<")
            shape = ("map", self.type())
            self.take(">")
        elif kind == "name":
            self.take()
            shape = ("primitive", text) if text in PRIMITIVES else ("ref", text)
        else:
            raise SchemaError(f"line {self.line}: expected a type, found {text!r}")
        while self.peek()[1] == "[]":
            self.take("[]")
            shape = ("array", shape)
        return shape

    def fields(self):
        self.take("{")
        fields = []
        while self.peek()[1] != "}":
            fields.append(self.field())
            if self.peek()[1] == ",":
                self.take(",")
        self.take("}")
        return fields

    def field(self):
        kind, name = self.take()
        if kind != "name":
            raise SchemaError(f"line {self.line}: expected a field name, found {name!r}")
        _, separator = self.take()
        if separator not in (":", "?:"):
            raise SchemaError(f"line {self.line}: expected : or ?: after {name}")
        return (name, separator == "?:", self.type())


def parse(text):
    """(declarations, commands): declarations in order as (kind, name, shape),
    commands as (name, arguments or None, answer)."""
    declarations, commands, names = [], [], set()
    record = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if record is not None:
            if line == "}":
                declarations.append(("record", record[0], ("record", record[1], record[2])))
                record = None
                continue
            parser = Parser(tokens(line, number), number)
            record[1].append(parser.field())
            if not parser.done():
                raise SchemaError(f"line {number}: one field a line")
            continue
        parser = Parser(tokens(line, number), number)
        _, word = parser.take()
        if word == "record":
            _, name = parser.take()
            is_open = parser.peek()[1] == "open"
            if is_open:
                parser.take("open")
            parser.take("{")
            if not parser.done():
                raise SchemaError(f"line {number}: a record's fields start on the next line")
            if name in names:
                raise SchemaError(f"line {number}: {name} is declared twice")
            names.add(name)
            record = (name, [], is_open)
        elif word == "type":
            _, name = parser.take()
            parser.take("=")
            if name in names:
                raise SchemaError(f"line {number}: {name} is declared twice")
            names.add(name)
            declarations.append(("type", name, parser.type()))
        elif word == "command":
            kind, name = parser.take()
            if kind == "text":  # a shell facility's name ("plugin:window|destroy")
                name = json.loads(name)
            arguments = None
            if parser.peek()[1] == "{":
                arguments = parser.fields()
            parser.take("->")
            answer = parser.type()
            if any(command[0] == name for command in commands):
                raise SchemaError(f"line {number}: command {name} is declared twice")
            commands.append((name, arguments, answer))
        else:
            raise SchemaError(f"line {number}: expected type, record or command, found {word!r}")
        if not parser.done():
            raise SchemaError(f"line {number}: unexpected {parser.peek()[1]!r}")
    if record is not None:
        raise SchemaError(f"record {record[0]} is not closed")
    check_references(declarations, commands, names)
    return declarations, commands


def check_references(declarations, commands, names):
    def walk(shape, where):
        kind = shape[0]
        if kind == "ref" and shape[1] not in names:
            raise SchemaError(f"{where} names {shape[1]}, which is not declared")
        if kind in ("array", "map"):
            walk(shape[1], where)
        elif kind == "union":
            for option in shape[1]:
                walk(option, where)
        elif kind == "record":
            for _, _, field in shape[1]:
                walk(field, where)

    for _, name, shape in declarations:
        walk(shape, name)
    for name, arguments, answer in commands:
        walk(answer, name)
        if arguments is not None:
            walk(("record", arguments), name)


def ts_key(name):
    return name if re.fullmatch(r"[A-Za-z_$][\w$]*", name) else json.dumps(name)


def ts_type(shape, indent=""):
    kind = shape[0]
    if kind == "primitive":
        return PRIMITIVES[shape[1]]
    if kind == "ref":
        return shape[1]
    if kind == "literal":
        return json.dumps(shape[1])
    if kind == "array":
        inner = ts_type(shape[1], indent)
        if shape[1][0] in ("union", "array"):
            inner = f"({inner})"
        return f"readonly {inner}[]"
    if kind == "map":
        return f"Readonly<Record<string, {ts_type(shape[1], indent)}>>"
    if kind == "union":
        return " | ".join(ts_type(option, indent) for option in shape[1])
    if kind == "record":
        if not shape[1]:
            return "Readonly<Record<string, never>>"
        return "{ " + "; ".join(ts_field(field) for field in shape[1]) + " }"
    raise AssertionError(kind)


def ts_field(field):
    name, optional, shape = field
    return f"readonly {name}{'?' if optional else ''}: {ts_type(shape)}"


def ts_argument_field(field):
    # An argument left out may also be given as undefined: the page drops it.
    name, optional, shape = field
    if optional:
        return f"readonly {name}?: {ts_type(shape)} | undefined"
    return f"readonly {name}: {ts_type(shape)}"


def shape_value(shape):
    kind = shape[0]
    if kind == "primitive":
        return json.dumps(shape[1])
    if kind == "ref":
        return "{ ref: " + json.dumps(shape[1]) + " }"
    if kind == "literal":
        return "{ literal: " + json.dumps(shape[1]) + " }"
    if kind == "array":
        return "{ array: " + shape_value(shape[1]) + " }"
    if kind == "map":
        return "{ map: " + shape_value(shape[1]) + " }"
    if kind == "union":
        return "{ oneOf: [" + ", ".join(shape_value(option) for option in shape[1]) + "] }"
    if kind == "record":
        members = [
            f"{name}: {{ shape: {shape_value(field)}{', optional: true' if optional else ''} }}"
            for name, optional, field in shape[1]
        ]
        is_open = len(shape) > 2 and shape[2]
        return "{ fields: { " + ", ".join(members) + " }" + (", open: true" if is_open else "") + " }"
    raise AssertionError(kind)


def generate(schema_text, schema_name):
    declarations, commands = parse(schema_text)
    out = [
        f"// Generated from {schema_name} by tools/command_contract/generate_command_contract.py;",
        "// do not edit. The contract test checks that this file is what the schema generates.",
        "",
        'import type { Shape } from "../commandShapes";',
        "",
    ]
    for kind, name, shape in declarations:
        if kind == "record":
            out.append(f"export interface {name} {{")
            for field in shape[1]:
                out.append(f"  {ts_field(field)};")
            out.append("}")
        else:
            out.append(f"export type {name} = {ts_type(shape)};")
    out.append("")
    out.append("/** The shapes of the declared records and types, by name. */")
    out.append("export const kShapes: Readonly<Record<string, Shape>> = {")
    for _, name, shape in declarations:
        out.append(f"  {name}: {shape_value(shape)},")
    out.append("};")
    out.append("")
    out.append("/** Every declared command's arguments (a command not typed yet takes any object). */")
    out.append("export interface CommandArguments {")
    for name, arguments, _ in commands:
        if arguments is None:
            out.append(f"  {ts_key(name)}: Readonly<Record<string, unknown>>;")
        elif not arguments:
            out.append(f"  {ts_key(name)}: Readonly<Record<string, never>>;")
        else:
            out.append(f"  {ts_key(name)}: {{ " + "; ".join(ts_argument_field(field) for field in arguments) + " };")
    out.append("}")
    out.append("")
    out.append("/** Every declared command's answer, as decoded. */")
    out.append("export interface CommandAnswers {")
    for name, _, answer in commands:
        # The outermost array of an answer is the page's own (fresh from the
        # message), so it is handed over mutable; what it holds stays readonly.
        text = ts_type(answer)
        if answer[0] == "array":
            text = text[len("readonly "):]
        out.append(f"  {ts_key(name)}: {text};")
    out.append("}")
    out.append("")
    out.append("export type CommandName = keyof CommandAnswers;")
    out.append("")
    out.append("/** The shape every declared command's answer is decoded against. */")
    out.append("export const kCommandAnswerShapes: { readonly [N in CommandName]: Shape } = {")
    for name, _, answer in commands:
        out.append(f"  {ts_key(name)}: {shape_value(answer)},")
    out.append("};")
    out.append("")
    return "\n".join(out)


def main(argv):
    check = "--check" in argv
    paths = [arg for arg in argv[1:] if arg != "--check"]
    if len(paths) != 2:
        print("usage: generate_command_contract.py SCHEMA OUTPUT.ts [--check]", file=sys.stderr)
        return 2
    schema_path, output_path = paths
    with open(schema_path, encoding="utf-8") as schema:
        text = schema.read()
    try:
        generated = generate(text, "desktop/commands/commands.contract")
    except SchemaError as error:
        print(f"{schema_path}: {error}", file=sys.stderr)
        return 1
    if check:
        try:
            with open(output_path, encoding="utf-8") as current:
                if current.read() == generated:
                    return 0
        except FileNotFoundError:
            pass
        print(
            f"{output_path} is not what {schema_path} generates; run "
            "tools/command_contract/generate_command_contract.py " + f"{schema_path} {output_path}",
            file=sys.stderr,
        )
        return 1
    with open(output_path, "w", encoding="utf-8") as out:
        out.write(generated)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
