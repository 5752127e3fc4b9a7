#!/usr/bin/python3
"""Reads an INI file with Python's configparser and lists what it holds, one line each:
"section<TAB><TAB>" for a section, "section<TAB>key<TAB>value" for each of its keys.
Names and values are split at the first '=' only, as in the INI syntax the reader loads
(a key may hold a colon); nothing is interpolated."""
import configparser
import sys

parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
with open(sys.argv[1], encoding="utf-8") as f:
    parser.read_file(f)
for section in parser.sections():
    print(f"{section}\t\t")
    for key, value in parser.items(section, raw=True):
        print(f"{section}\t{key}\t{value}")
