#!/usr/bin/env python3
"""Checks that the Tour of README.md is what the regress test readme_tour runs and gets.

    check_readme_tour.py README.md test/regress/sql/readme_tour.sql test/regress/expected/readme_tour.out

The Tour is the README's "## Tour" section: fenced `sql` blocks, each followed by a plain fenced
block with what psql prints for it. The statements of the sql blocks, in order, must be the lines of
the regress file between `\\set QUIET off` and `\\set QUIET on`; the output blocks, in order, must be
what the expected file holds between the same lines once the echoed statements are taken out. Lines
are compared without trailing blanks, and empty lines are left out. Prints the first difference and
exits 1 when there is one.
"""
import re
import sys


def lines(text):
    return [line.rstrip() for line in text.splitlines() if line.strip()]


def tour_blocks(readme):
    match = re.search(r"^## Tour\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not match:
        sys.exit("README.md has no '## Tour' section")
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", match.group(1), re.S | re.M)
    sql, out = [], []
    for i, (lang, body) in enumerate(blocks):
        want = "sql" if i % 2 == 0 else ""
        if lang != want:
            sys.exit(f"Tour block {i + 1}: expected a ```{want} block, found ```{lang}")
        (sql if want else out).extend(lines(body))
    if len(blocks) % 2:
        sys.exit("the Tour's last sql block has no output block after it")
    return sql, out


def between_quiet(text, name):
    all_lines = text.splitlines()
    try:
        start = all_lines.index("\\set QUIET off") + 1
        end = all_lines.index("\\set QUIET on", start)
    except ValueError:
        sys.exit(f"{name}: no '\\set QUIET off' ... '\\set QUIET on' section")
    return lines("\n".join(all_lines[start:end]))


def first_difference(label, want, got):
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else "<end>"
        g = got[i] if i < len(got) else "<end>"
        if w != g:
            print(f"{label}, line {i + 1}:\n  README:  {w}\n  regress: {g}")
            return True
    return False


def main(readme_path, sql_path, expected_path):
    with open(readme_path) as f:
        readme_sql, readme_out = tour_blocks(f.read())
    with open(sql_path) as f:
        regress_sql = between_quiet(f.read(), sql_path)
    with open(expected_path) as f:
        echoed = between_quiet(f.read(), expected_path)
    # psql echoes each statement line before what it prints for it, in the file's order.
    regress_out, pending = [], list(regress_sql)
    for line in echoed:
        if pending and line == pending[0]:
            pending.pop(0)
        else:
            regress_out.append(line)
    if pending:
        sys.exit(f"{expected_path} does not echo the statements of {sql_path} (first missing: {pending[0]})")
    bad = first_difference("statements", readme_sql, regress_sql)
    bad = first_difference("results", readme_out, regress_out) or bad
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
