#!/usr/bin/python3
# cpus.py COLUMN...: prints the columns named, by their header in
# packaging/cpus, of every row of that table, one row a line, a space between
# two columns; packaging/cpus.sh runs it for the shell scripts. A column the
# header lacks is a usage error (status 2); a row whose number of columns is
# not the header's stops it, named packaging/cpus:LINE (status 1).
#
# As a module: read(PATH) returns the table at PATH (packaging/cpus by
# default), a Table whose .header lists its columns and whose .rows are its
# rows in their order, each a Row: a dict from column to value, with .line
# its line in the file. packaging/tables.py reads it so.
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cpus")


class TableError(Exception):
    """A fault of the table; its message names FILE:LINE."""


class Row(dict):
    def __init__(self, fields, line):
        super().__init__(fields)
        self.line = line


class Table:
    def __init__(self, header, rows):
        self.header = header
        self.rows = rows


def read(path=TABLE):
    """The table at PATH: its first line that is neither blank nor a
    comment is the header, each later one a row."""
    header = None
    rows = []
    with open(path, encoding="utf-8") as table:
        for number, text in enumerate(table, 1):
            if text.startswith("#") or not text.strip():
                continue
            fields = text.split()
            if header is None:
                header = fields
            elif len(fields) != len(header):
                raise TableError(f"{path}:{number}: {len(fields)} columns, where the header has {len(header)}")
            else:
                rows.append(Row(zip(header, fields), number))
    if header is None:
        raise TableError(f"{path}:1: no header")
    return Table(header, rows)


def main(names):
    try:
        table = read()
    except (OSError, TableError) as error:
        print(f"cpus.sh: {error}", file=sys.stderr)
        return 1
    for name in names:
        if name not in table.header:
            print(f"cpus.sh: no column {name}", file=sys.stderr)
            return 2
    for row in table.rows:
        print(" ".join(row[name] for name in names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
