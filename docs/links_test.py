"""The README and the guides in docs/: every relative link resolves, to a
file and to a heading in it, every guide is reachable from the README, and
the README stays a front page.

    python3 -m pytest -q docs/links_test.py   (OMBREL_SOURCE_DIR: the tree)
"""

import os
import pathlib
import re

import pytest

SOURCE = pathlib.Path(os.environ.get("OMBREL_SOURCE_DIR", pathlib.Path(__file__).parent.parent))
README_LINES = 300

FENCE = re.compile(r"^(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")
LINK = re.compile(r"\]\(([^()\s]*)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """The lines outside fenced code blocks."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            continue
        if not fenced:
            yield line


def anchor(heading, seen):
    """The anchor GitHub gives a heading: lower case, punctuation dropped,
    spaces as hyphens, and -1, -2 ... after the second and later of a name."""
    slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
    count = seen.get(slug, 0)
    seen[slug] = count + 1
    return slug if count == 0 else f"{slug}-{count}"


def anchors(path):
    seen = {}
    found = set()
    for line in prose_lines(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if match:
            found.add(anchor(match.group(2), seen))
    return found


def links(path):
    for line in prose_lines(path.read_text(encoding="utf-8")):
        yield from LINK.findall(CODE_SPAN.sub("", line))


def broken_links(path):
    """Each relative link of the Markdown file at path that leads nowhere, with why."""
    broken = []
    for target in links(path):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue  # https:, mailto: and the like are not this tree's
        file_part, _, fragment = target.partition("#")
        resolved = (path.parent / file_part) if file_part else path
        if not resolved.exists():
            broken.append(f"{target}: no {resolved}")
        elif fragment and resolved.suffix == ".md" and fragment not in anchors(resolved):
            broken.append(f"{target}: no heading #{fragment} in {resolved.name}")
    return broken


def documents():
    return [SOURCE / "README.md"] + sorted((SOURCE / "docs").glob("*.md"))


@pytest.mark.parametrize("document", documents(), ids=lambda p: p.name)
def test_every_relative_link_resolves(document):
    assert broken_links(document) == []


def test_readme_is_a_front_page():
    lines = (SOURCE / "README.md").read_text(encoding="utf-8").count("\n")
    assert lines <= README_LINES, f"README.md has {lines} lines, more than {README_LINES}"


def test_every_guide_is_linked_from_the_readme():
    readme = SOURCE / "README.md"
    linked = {(readme.parent / t.partition("#")[0]).resolve() for t in links(readme)}
    unlinked = [p.name for p in documents()[1:] if p.resolve() not in linked]
    assert unlinked == []


# The checker itself, on files of its own: what it must find, and what it must let be.
CASES = [
    ("a file that is there", "[x](other.md)", []),
    ("a file that is not", "[x](gone.md)", ["gone.md: no"]),
    ("a heading that is there", "[x](other.md#the-part)", []),
    ("a heading that is not", "[x](other.md#no-part)", ["other.md#no-part: no heading #no-part"]),
    ("a heading of this file", "# Top\n[x](#top)", []),
    ("a heading this file lacks", "# Top\n[x](#bottom)", ["#bottom: no heading #bottom"]),
    ("punctuation and code in a heading", "## Loss: `-c N` and `-p MS`\n[x](#loss--c-n-and--p-ms)", []),
    ("a heading named twice", "## Part\n## Part\n[x](#part-1)", []),
    ("a folder", "[x](sub/)", []),
    ("a web address", "[x](https://example.org/gone.md)", []),
    ("a link in a code block", "```\n[x](gone.md)\n```", []),
    ("a link in inline code", "`[x](gone.md)`", []),
    ("a link after a code block", "```sh\nls\n```\n[x](gone.md)", ["gone.md: no"]),
]


@pytest.mark.parametrize("name,text,expected", CASES, ids=[c[0] for c in CASES])
def test_checker(tmp_path, name, text, expected):
    (tmp_path / "other.md").write_text("# Other\n\n## The part\n", encoding="utf-8")
    (tmp_path / "sub").mkdir()
    page = tmp_path / "page.md"
    page.write_text(text + "\n", encoding="utf-8")
    found = broken_links(page)
    assert len(found) == len(expected), found
    for message, start in zip(found, expected):
        assert message.startswith(start), found
