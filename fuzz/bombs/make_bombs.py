#!/usr/bin/env python3
"""Writes the small records whose evaluation or reading grows out of
proportion to their size, in each record target's input format, into
fuzz/corpus/TARGET/bomb_NAME, and the record targets' dictionaries, fuzz/TARGET.dict.

Shapes: a chain of names each defined twice over the next (a + a, strcat of
two or ten, a conditional, a list, a nested record), read through size() and
member() too, and a block of names that collide under the old name hash
(h = 5h + (c | 0x20): "af" and "ba" hash alike); and the built-in functions'
own worst work: a backtracking pattern at the end of a chain that reaches
the clock, two doubled lists intersected, a built pattern matched against
every item of a built list, nested groups in a substitution over a built
value. Each input stays under 1.1 KB: a kilobyte is what a peer sends before
it has authenticated.

The dictionaries hold the language's tokens, the name of every built-in
function (read from the tables that register them, so that a function added
there reaches the fuzzers), the pattern metacharacters and patterns whose
nested quantifiers backtrack.
"""
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.dirname(HERE)
LIMIT = 1126


def chain(top, levels, define, last):
    """(name, expression) pairs: top = a0, a_i = define(a_{i+1}), a_levels = last."""
    lines = [(top, "a0")] if top else []
    for i in range(levels):
        lines.append((f"a{i}", define(f"a{i + 1}")))
    lines.append((f"a{levels}", last))
    return lines


def named(prefix, levels, last):
    """A strcat chain under other names: prefix0 = strcat(prefix1, prefix1), ..."""
    lines = [(f"{prefix}{i}", f"strcat({prefix}{i + 1}, {prefix}{i + 1})") for i in range(levels)]
    return lines + [(f"{prefix}{levels}", last)]


BACKTRACKING = 'regexp("(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")'
NESTED_GROUPS = "(" * 240 + "a*" + ")" * 240

# Each shape at the most levels it is given, fewer where its format's
# framing would take it over the limit.
SHAPES = {
    "plus": (60, lambda top, n: chain(top, n, lambda x: f"{x} + {x}", "60021")),
    "strcat": (26, lambda top, n: chain(top, n, lambda x: f"strcat({x}, {x})", '"x"')),
    "strcat10": (9, lambda top, n: chain(top, n, lambda x: "strcat(" + ",".join([x] * 10) + ")",
                                         '"ab"')),
    "conditional": (20, lambda top, n: chain(top, n, lambda x: f"({x} == {x}) ? {x} : {x}", "1")),
    "list_size": (40, lambda top, n: [(top, "size(a0)")]
                  + chain(None, n, lambda x: f"{{ {x}, {x} }}", "1")),
    "nested_member": (30, lambda top, n: [(top, "member(1, a0)")]
                      + chain(None, n, lambda x: f"{{ [ l = {x}; r = {x} ] }}", "{ 1 }")),
    "colliding_names": (6, lambda top, n: [(top, "1")] + collisions(n)),
    "backtracking_chain": (40, lambda top, n: chain(top, n, lambda x: f"{x} + {x}",
                                                    f"time() > 0 ? {BACKTRACKING} : 0")),
    "intersected_lists": (18, lambda top, n: [(top, "stringListsIntersect(x0, y0)")]
                          + named("x", n, '"x,"') + named("y", n, '"y,"')),
    "pattern_per_item": (13, lambda top, n: [
        (top, 'regexpmember(strcat(p0, "q"), eval(strcat("{", z0, "\\"z\\"}")))')]
        + named("p", n, '"a?"') + named("z", 12, '"\\"z\\","')),
    "nested_groups": (19, lambda top, n: [(top, f'replaceall("{NESTED_GROUPS}", g0, "x")')]
                      + named("g", n, '"a"')),
}
BUILTIN_SHAPES = ("backtracking_chain", "intersected_lists", "pattern_per_item", "nested_groups")


def fitted(encode, shape, top="Command"):
    """The input of the shape at the most levels whose encoding fits."""
    levels, build = SHAPES[shape]
    while levels > 1:
        data = encode(build(top, levels))
        if isinstance(data, str):
            data = data.encode()
        if len(data) <= LIMIT:
            return data
        levels -= 1
    raise SystemExit(f"{shape}: no encoding fits {LIMIT} bytes")


def collisions(pairs):
    names = [""]
    for _ in range(pairs):
        names = [n + p for n in names for p in ("af", "ba")]
    return [(n, "1") for n in names]


def new_syntax(lines, compact=False):
    sep = ";" if compact else "; "
    eq = "=" if compact else " = "
    return "[" + sep.join(f"{n}{eq}{e}" for n, e in lines) + "]"


def old_lines(lines, compact=False):
    eq = "=" if compact else " = "
    return "\n".join(f"{n}{eq}{e}" for n, e in lines) + "\n"


def as_json(lines):
    quote = lambda t: t.replace("\\", "\\\\").replace('"', '\\"')
    return "{" + ",".join(f'"{n}":"\\/Expr({quote(e)})\\/"' for n, e in lines) + "}"


def as_xml(lines):
    esc = lambda t: t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return "<c>" + "".join(f'<a n="{n}"><e>{esc(e)}</e></a>' for n, e in lines) + "</c>"


def stream_record(lines, compact=False):
    """A record as the stream sends it: count, NUL-ended lines, two type texts."""
    eq = "=" if compact else " = "
    body = struct.pack(">q", len(lines))
    for n, e in lines:
        body += f"{n}{eq}{e}".encode() + b"\0"
    return body + b"\0\0"


def targets():
    out = {}

    def add(target, name, data):
        out.setdefault(target, {})[name] = data

    for shape in SHAPES:
        compact = shape == "colliding_names"
        text = lambda lines: new_syntax(lines, compact)
        lines_of = lambda lines: old_lines(lines, compact)
        add("jovalin_evaluation", shape, fitted(lambda l: "\x00" + text(l), shape))
        add("jovalin_evaluation", shape + "_lenient_matched", fitted(lambda l: "\x07" + text(l), shape))
        add("jovalin_classic_parser", shape, fitted(lambda l: "\x06" + text(l), shape))
        add("jovalin_classic_parser", shape + "_old_syntax",
            fitted(lambda l: "\x07" + lines_of(l), shape))
        add("session_import", shape, fitted(text, shape))
        add("record_files", shape, fitted(lambda l: lines_of(l) + "\n", shape))
        add("broker_records", shape, fitted(lambda l: "\x00" + lines_of(l), shape))
        add("record_stream", shape, fitted(lambda l: b"\x00" + stream_record(l, compact), shape))
        add("jovalin_json_reader", shape, fitted(as_json, shape))
        add("jovalin_xml_reader", shape, fitted(as_xml, shape))
        add("token_request_records", shape,
            fitted(lambda l: b"\x01\x00\x00" + text([("User", "Command")] + l).encode()
                   + b"\0[]", shape, "ClientId"))
        add("token_request_records", shape + "_reply",
            fitted(lambda l: b"\x07\x00\x00" + text([("ErrorString", "ErrorCode")] + l).encode(),
                   shape, "ErrorCode"))
    # One expression, read by every helper: shared subtrees, no names.
    for name, expr in {
        "shared_conditional": "(a0 == a0) ? strcat(a0, a0) : { a0, [ l = a0; r = a0 ] }",
        "member_size": "member(size({ a0, a0 }), { strcat(a0,a0,a0,a0,a0,a0,a0,a0,a0,a0) })",
    }.items():
        add("record_expr_walks", name, expr.encode())

    # The security fields of a peer's policy record, each holding a chain.
    def authenticate(l):
        # DC_AUTHENTICATE (60010) over TCP: one packet, end of message set.
        payload = struct.pack(">q", 60010) + stream_record(l)
        return b"\x00\x01" + struct.pack(">I", len(payload)) + payload

    def answer(l):
        # The server's answer to the client's request, one framed message.
        body = stream_record([("Enact", '"YES"'), ("Authentication", '"NO"')] + l)
        return b"\x00" + struct.pack(">H", len(body)) + body

    for field in ("Command", "AuthMethods", "CryptoMethods", "Encryption"):
        for shape in ("plus", "strcat", "strcat10") + BUILTIN_SHAPES:
            add("command_exchange", f"{shape}_{field}", fitted(authenticate, shape, field))
            if field == "Command":
                continue
            add("security_policy", f"{shape}_{field}",
                fitted(lambda l: "\x01\x01\x01" + old_lines(l), shape, field))
            add("command_handshake_replies", f"{shape}_{field}", fitted(answer, shape, field))
    return out


RECORD_TOKENS = ["strcat(", " + ", "? ", " : ", " == ", "{", "}", "[", "]", "size(", "member(",
                 ";", " = ", ", ", "af", "ba", "a0", "a1"]
# Pattern metacharacters and constructs, as the pattern functions read them.
PATTERN_TOKENS = ["(", ")", "*", "+", "?", "|", "^", "$", ".", "\\", "{2,}", "{1000}", "[^",
                  "(?:", "(?=", "(?!", "(?<=", "\\1", "\\K", "(?R)", "\\d", "\\w", "\\s",
                  "*?", "++", "\\0", "\\9"]
# Nested quantifiers that backtrack exponentially on a near match, and a
# target that nearly matches them.
BACKTRACKING_TOKENS = ["(a+)+$", "(a*)*b", "(a|a)*$", "(a|aa)+$", "((a+)+)+", "(.*a){20}",
                       "(\\w+\\s?)*$", "(x+x+)+y", "(a?){30}a{30}",
                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"]


def builtin_names():
    """Every function name the record language registers: the built-in table
    and the runtime's own additions."""
    root = os.path.dirname(FUZZ)
    sources = {
        "jovalin/expressions/fnCall.cpp": r'\{"(\w+)", builtin::',
        "quarlo_utils/records/extensions/jovalin_extension_functions.cpp":
            r'AddFunction\("(\w+)"',
    }
    names = []
    for path, pattern in sources.items():
        with open(os.path.join(root, path)) as f:
            names += re.findall(pattern, f.read())
    if len(names) < 80:
        raise SystemExit(f"only {len(names)} function names found: have their tables moved?")
    return [name + "(" for name in names]


EXTRA_TOKENS = {
    "jovalin_json_reader": ['"\\/Expr(', ')\\/"', '":'],
    "jovalin_xml_reader": ["<e>", "</e>", '<a n="', "</a>", "<c>", "</c>"],
    "security_policy": ["AuthMethods", "CryptoMethods", "Encryption", "\x01"],
    "command_exchange": ["Command", "AuthMethods", "CryptoMethods", "Encryption"],
    "command_handshake_replies": ["AuthMethods", "CryptoMethods", "Encryption", "Enact"],
    "token_request_records": ["ClientId", "User", "ErrorCode", "ErrorString"],
}


def dict_line(token):
    quoted = "".join(c if 0x20 <= ord(c) < 0x7F and c not in '"\\' else
                     ("\\" + c if c in '"\\' else f"\\x{ord(c):02X}") for c in token)
    return f'"{quoted}"'


def main():
    made = targets()
    for target, inputs in made.items():
        folder = os.path.join(FUZZ, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(folder, "bomb_" + name), "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
    for target in list(made) + ["record_expr_walks"]:
        tokens = (RECORD_TOKENS + builtin_names() + PATTERN_TOKENS + BACKTRACKING_TOKENS
                  + EXTRA_TOKENS.get(target, []))
        with open(os.path.join(FUZZ, f"{target}.dict"), "w") as f:
            f.write("# Tokens of the record language, for the record shapes that cost the most;\n"
                    "# the name of every function, pattern metacharacters and backtracking\n"
                    "# patterns.\n")
            f.write("".join(dict_line(t) + "\n" for t in tokens))


if __name__ == "__main__":
    main()
