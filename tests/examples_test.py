"""The shell examples of the README, the simulator's guide and the manual
pages' EXAMPLES, each run as it stands, as a script, against simulated
devices.

Each runs in a folder and in network, mount and process namespaces of its
own (so it needs root): a loopback that holds the documentation's
addresses (192.0.2.0/24) with simulators on them, the site's device list in
/etc/ombrel/devlist.txt and check_ombrel in /usr/lib/nagios/plugins, both
on overlays that the host never sees, and the programs of the build on
PATH. When the script ends, so does everything it started.

A block that starts its own simulator gets an empty folder, as one would
try it in; the others get the site's device list there too. A block runs
under `bash -e -o pipefail` and must exit 0, unless a marker just before
it (README: `<!-- example: ... -->`) or as its first line (a manual page:
`.\\" example: ...`) says otherwise:

  example: exits N: WHY        it must exit N
  example: not run: WHY        it is shown, never run (it needs what no test has)
  example: not shell: WHAT     it is no shell (a list, a configuration, C)
"""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

SOURCE = os.environ.get("OMBREL_SOURCE_DIR", os.path.dirname(os.path.dirname(__file__)))
BUILD = os.environ.get("OMBREL_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
# The README, and the simulator's guide, whose examples all start one.
GUIDES = ["README.md", "docs/sim.md"]
PAGES = ["ombrel-console.1", "ombrel-send.1", "ombrel-exporter.1", "check_ombrel.1",
         "ombrel-sim.1", "libombrel.3"]
MARKER = re.compile(r"example: (?:(not run|not shell)|exits (\d+)): (\S.*)")
# A block may take this long; a fleet's timeout is a few seconds.
LIMIT_SECONDS = 90

# The site every block may name: the devices of the documentation.
SITE_LIST = """\
bench    192.0.2.10 5000 5001
lab-unit 192.0.2.11 5000 5001
dev1     192.0.2.12 5000 5001
pump-3   192.0.2.13 5000 5001
lab-1    192.0.2.21 5000 5001
lab-2    192.0.2.22 5000 5001
lab-3    192.0.2.23 5000 5001
"""


class Block:
    """One example: where it is, its text, and what its marker says."""

    def __init__(self, where, text, marker):
        self.where = where
        self.text = text
        self.skip = None  # why it is not run
        self.status = 0
        if marker is None:
            return
        found = MARKER.fullmatch(marker.strip())
        if not found:
            raise ValueError(f"{where}: a marker that says nothing known: {marker!r}")
        kind, status, reason = found.groups()
        if kind:
            self.skip = f"{kind}: {reason}"
        else:
            self.status = int(status)

    def __repr__(self):
        return self.where


def readme_blocks(path):
    """The README's shell blocks (```sh, and ```console's `$ ` lines)."""
    blocks, marker, fence, body, start = [], None, None, [], 0
    name = os.path.relpath(path, SOURCE)
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if fence is None:
            comment = re.fullmatch(r"<!-- (example: .*) -->", line)
            if comment:
                marker = comment.group(1)
            elif line.startswith("```"):
                fence, body, start = line[3:].strip(), [], number
            continue
        if line != "```":
            body.append(line)
            continue
        if fence == "console":
            body = [text[2:] for text in body if text.startswith("$ ")]
        if fence in ("sh", "console"):
            blocks.append(Block(f"{name}:{start}", "\n".join(body) + "\n", marker))
        elif marker is not None:
            raise ValueError(f"{name}:{start}: a marker on a ```{fence} block, which is never run")
        fence, marker = None, None
    return blocks


def unroff(line):
    """A line of a manual page's no-fill block as it shows."""
    for escape, text in (("\\-", "-"), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def page_blocks(path):
    """The no-fill blocks (.nf/.fi, .EX/.EE) of a page's EXAMPLES section."""
    name = os.path.relpath(path, SOURCE)
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, inside, body, start = [], False, [], 0
    section = None
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH "):
            section = line[4:].strip()
            continue
        if section != "EXAMPLES":
            continue
        if not inside and line in (".nf", ".EX"):
            inside, body, start = True, [], number
        elif inside and line in (".fi", ".EE"):
            marker = None
            if body and body[0].startswith('.\\" example:'):
                marker = unroff(body.pop(0)[4:])
            blocks.append(Block(f"{name}:{start}", "\n".join(map(unroff, body)) + "\n", marker))
            inside = False
        elif inside:
            body.append(line)
    return blocks


def all_blocks():
    blocks = []
    for guide in GUIDES:
        blocks += readme_blocks(os.path.join(SOURCE, guide))
    for page in PAGES:
        blocks += page_blocks(os.path.join(SOURCE, "man", page))
    return blocks


BLOCKS = all_blocks()


def test_every_page_has_examples_and_most_run():
    for page in PAGES:
        assert any(block.where.startswith(f"man/{page}:") for block in BLOCKS), page
    run = [block for block in BLOCKS if block.skip is None]
    # Lost blocks would pass unseen: a parser that finds none runs none.
    assert len([b for b in run if b.where.startswith("README.md")]) >= 4, run
    assert len(run) >= 15, run


def test_no_fleet_example_reboots():
    """No example sends SYR to a pattern's devices, shown or run, here or in the guides."""
    texts = [(b.where, b.text) for b in BLOCKS]
    for folder in ("docs",):
        for name in sorted(os.listdir(os.path.join(SOURCE, folder))):
            if name.endswith(".md"):
                path = os.path.join(SOURCE, folder, name)
                texts.append((f"{folder}/{name}", open(path, encoding="utf-8").read()))
    fleet_reboot = re.compile(r"ombrel-send\b[^\n|]*'[^'\n]*[*?\[][^'\n]*'[^\n|#]*\bSYR\b")
    for where, text in texts:
        assert not fleet_reboot.search(text), f"{where}: {fleet_reboot.search(text).group(0)}"


def namespace_reason(block):
    if "ombrel-exporter" in block.text and not os.access(os.path.join(BUILD, "ombrel-exporter"),
                                                         os.X_OK):
        return "this build has no ombrel-exporter"
    if os.geteuid() != 0:
        return "the examples run in namespaces of their own, which need root"
    for tool in ("unshare", "ip", "mount", "bash"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    for program in ("ombrel-send", "ombrel-sim", "ombrel-console", "check_ombrel"):
        if not os.access(os.path.join(BUILD, program), os.X_OK):
            return f"{program} is not built in {BUILD}"
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare cannot make namespaces here: {probe.stderr.strip()}"
    return None


# Inside the namespaces, before the block: the site, its simulators, the
# block's folder. $1 is the work folder, $2 the build.
SETUP = r"""
set -eu
work=$1 build=$2
ip link set lo up
ip addr add 192.0.2.1/24 dev lo
mount --make-rprivate /
overlay() {  # a writable copy of folder $1 that the host never sees
  mkdir -p "$work/over/$2/up" "$work/over/$2/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/over/$2/up,workdir=$work/over/$2/work" "$1"
}
overlay /etc etc
overlay /usr/lib usr-lib
mkdir -p /etc/ombrel /usr/lib/nagios/plugins
cp "$work/site.txt" /etc/ombrel/devlist.txt
cp "$build/check_ombrel" /usr/lib/nagios/plugins/
printf 'RXR\tV1.0\n' > "$work/lab-replies.txt"
"$build/ombrel-sim" --background --quiet --address 192.0.2.10 --devices 4 >/dev/null
"$build/ombrel-sim" --background --quiet --address 192.0.2.21 --devices 3 \
    --replies "$work/lab-replies.txt" >/dev/null
cd "$work/run"
export PATH="$build:$PATH"
exec bash -e -o pipefail "$work/example.sh" </dev/null
"""


@pytest.mark.parametrize("block", BLOCKS, ids=repr)
def test_example(block):
    if block.skip:
        pytest.skip(block.skip)
    reason = namespace_reason(block)
    if reason:
        pytest.skip(reason)
    with tempfile.TemporaryDirectory(prefix="ombrel-example-") as work:
        os.mkdir(os.path.join(work, "run"))
        with open(os.path.join(work, "site.txt"), "w") as site:
            site.write(SITE_LIST)
        if "ombrel-sim" not in block.text:
            shutil.copy(os.path.join(work, "site.txt"), os.path.join(work, "run", "devlist.txt"))
        with open(os.path.join(work, "example.sh"), "w") as script:
            script.write(block.text)
        # --kill-child: the namespace's first process ends with this one,
        # and everything in the namespace with it.
        run = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                              "bash", "-c", SETUP, "setup", work, os.path.abspath(BUILD)],
                             capture_output=True, text=True, timeout=LIMIT_SECONDS)
        assert run.returncode == block.status, (
            f"{block.where} exited {run.returncode}, not {block.status}\n"
            f"--- the block\n{block.text}--- stdout\n{run.stdout}--- stderr\n{run.stderr}")
