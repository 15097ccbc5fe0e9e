"""check_ombrel's Nagios objects, as its manual page shows them, under the
real Nagios's own check (nagios4 -v): on the stock templates with the
command the Debian package installs (packaging/ombrel.cfg), and with the
page's own command in its place."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from examples_test import SOURCE, page_blocks  # noqa: E402

NAGIOS = shutil.which("nagios4") or "/usr/sbin/nagios4"
# Debian's stock objects: the templates the page's objects use, and the
# commands, contacts and periods those templates name.
STOCK = "/etc/nagios4/objects"
PLUGIN_COMMANDS = "/etc/nagios-plugins/config"
PACKAGED_COMMAND = os.path.join(SOURCE, "packaging", "ombrel.cfg")


def page_objects():
    """The page's Nagios blocks, by what their marker calls them."""
    blocks = page_blocks(os.path.join(SOURCE, "man", "check_ombrel.1"))
    found = {}
    for block in blocks:
        if block.skip and "Nagios objects" in block.skip:
            found["objects"] = block.text
        elif block.skip and "Nagios command" in block.skip:
            found["command"] = block.text
    assert set(found) == {"objects", "command"}, [b.skip for b in blocks]
    return found


def verify(files):
    """nagios4 -v on a main configuration that reads the stock objects and `files`."""
    if not os.access(NAGIOS, os.X_OK) or not os.path.isdir(STOCK):
        pytest.skip("nagios4 is not installed")
    if not os.path.isfile(f"{PLUGIN_COMMANDS}/ping.cfg"):
        pytest.skip("monitoring-plugins' command definitions are not installed")
    with tempfile.TemporaryDirectory(prefix="ombrel-nagios-") as work:
        # Run as root, nagios4 reads and writes its files as its own user, nagios.
        os.chmod(work, 0o777)
        lines = [f"cfg_file={STOCK}/{name}.cfg"
                 for name in ("commands", "contacts", "timeperiods", "templates")]
        # Where Debian defines the templates' host check, check-host-alive.
        lines.append(f"cfg_file={PLUGIN_COMMANDS}/ping.cfg")
        lines.append("illegal_macro_output_chars=`~$&|'\"<>")
        for number, text in enumerate(files):
            path = os.path.join(work, f"part-{number}.cfg")
            with open(path, "w") as part:
                part.write(text)
            lines.append(f"cfg_file={path}")
        with open(os.path.join(work, "resource.cfg"), "w") as resource:
            resource.write("$USER1$=/usr/lib/nagios/plugins\n")
        for key, name in (("log_file", "nagios.log"), ("resource_file", "resource.cfg"),
                          ("status_file", "status.dat"), ("lock_file", "nagios.pid"),
                          ("temp_file", "nagios.tmp"), ("temp_path", "."),
                          ("check_result_path", ".")):
            lines.append(f"{key}={os.path.join(work, name)}")
        main = os.path.join(work, "nagios.cfg")
        with open(main, "w") as config:
            config.write("\n".join(lines) + "\n")
        return subprocess.run([NAGIOS, "-v", main], capture_output=True, text=True, timeout=60)


def test_objects_pass_with_the_packaged_command():
    run = verify([open(PACKAGED_COMMAND).read(), page_objects()["objects"]])
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Total Errors:   0" in run.stdout, run.stdout


def test_objects_pass_with_the_pages_own_command():
    objects = page_objects()
    run = verify([objects["command"], objects["objects"]])
    assert run.returncode == 0, run.stdout + run.stderr


def test_objects_without_a_command_are_refused():
    """The check sees what is missing: the objects alone name a command no file defines."""
    run = verify([page_objects()["objects"]])
    assert run.returncode != 0
    assert "check_ombrel" in run.stdout, run.stdout
