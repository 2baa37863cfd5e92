"""The README's table of command-line options names exactly the option words the
image's lookups use: a lookup added or dropped in the code without the table
following (or the other way round) fails here."""
import os
import re
import unittest

ROOT = os.environ.get("SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", "..", ".."))

# How each stage looks an option word up.
LOOKUPS = [
    re.compile(r'find_option(?:_bool)?\(\s*(?:[a-z_]+,\s*)?"([a-z0-9_]+)"'),   # word lookups
    re.compile(r'strcmp\((?:name|param), "([a-z0-9_]+)"\)'),                      # option scans
    re.compile(r'strstr\(param, "([a-z0-9_]+)"\)'),
]
# Table-driven lookups: the firmware road's randomisation keywords and the
# "initrd=" prefix of its load options.
TABLES = [
    ("bootimage/firmware/flow/stub_entry.cpp", re.compile(r'kaslr_disabling_keywords\[[^=]*=\s*\{([^}]*)\}')),
]


def code_words():
    words = set()
    for top, _, files in os.walk(os.path.join(ROOT, "bootimage")):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(top, name), encoding="utf-8") as f:
                text = f.read()
            for pattern in LOOKUPS:
                words.update(pattern.findall(text))
    for path, pattern in TABLES:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for group in pattern.findall(f.read()):
                words.update(w.rstrip("=") for w in re.findall(r'"([^"]+)"', group))
    with open(os.path.join(ROOT, "bootimage/firmware/devices/initrd.cpp"), encoding="utf-8") as f:
        prefix = re.search(r"initrd_prefix\[\d+\]\s*=\s*\{([^}]*)\}", f.read()).group(1)
        words.add("".join(re.findall(r"'(.)'", prefix)).rstrip("="))
    words.discard("--")
    return words


def readme_words():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Command-line options the image reads", 1)[1].split("\n## ", 1)[0]
    words = set()
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        first_cell = line.split(" | ")[0]
        for option in re.findall(r"`([^`]+)`", first_cell):
            words.add(re.match(r"[a-z0-9_]+", option).group(0))
    return words


class ReadmeOptionTable(unittest.TestCase):
    def test_table_names_every_option_word_and_nothing_else(self):
        code, table = code_words(), readme_words()
        self.assertGreater(len(code), 10, "the lookups were not found in the sources")
        self.assertEqual(sorted(code - table), [], "option words the code reads but the README omits")
        self.assertEqual(sorted(table - code), [], "option words in the README that no lookup reads")


if __name__ == "__main__":
    unittest.main()
