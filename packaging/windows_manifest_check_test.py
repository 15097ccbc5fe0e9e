"""The rules of Scoop's schema that windows_manifest_check.py holds the
Scoop manifest to (windows_scoop_rules.json): a manifest as Scoop's own
buckets write them passes, and each fault that Scoop's schema refuses, or
that would leave the manifest without updates, is refused."""
import copy
import json
import pathlib

import jsonschema
import pytest

RULES = json.loads(pathlib.Path(__file__).with_name("windows_scoop_rules.json").read_text())

GOOD = {
    "version": "1.2.3",
    "description": "UDP command console",
    "homepage": "https://example.org/console",
    "license": "MIT",
    "architecture": {
        "64bit": {
            "url": "https://example.org/console/releases/download/v1.2.3/console-1.2.3-win64.zip",
            "hash": "0f" * 32,
            "extract_dir": "console-1.2.3-win64",
        }
    },
    "bin": ["bin\\console.exe"],
    "checkver": {"url": "https://example.org/console/releases", "regex": "console-([\\d.]+)-win64\\.zip"},
    "autoupdate": {
        "architecture": {
            "64bit": {"url": "https://example.org/console/releases/download/v$version/console-$version-win64.zip"}
        }
    },
}


def without(*path):
    def change(manifest):
        for key in path[:-1]:
            manifest = manifest[key]
        del manifest[path[-1]]
    return change


def setting(value, *path):
    def change(manifest):
        for key in path[:-1]:
            manifest = manifest[key]
        manifest[path[-1]] = value
    return change


@pytest.mark.parametrize("change", [
    lambda manifest: None,
    setting({"identifier": "MIT", "url": "https://example.org/LICENSE"}, "license"),
    setting("https://example.org/a.zip", "url"),
    setting("github", "checkver"),
    setting("sha256:" + "ab" * 32, "architecture", "64bit", "hash"),
])
def test_a_manifest_as_buckets_write_them_passes(change):
    manifest = copy.deepcopy(GOOD)
    change(manifest)
    jsonschema.validate(manifest, RULES)


@pytest.mark.parametrize("change, said", [
    (without("homepage"), "'homepage' is a required property"),
    (without("version"), "'version' is a required property"),
    (without("description"), "'description' is a required property"),
    (without("license"), "'license' is a required property"),
    (without("architecture"), "is not valid under any of the given schemas"),
    (without("autoupdate"), "'autoupdate' is a dependency of 'checkver'"),
    (setting("yes", "checksum"), "Additional properties are not allowed"),
    (setting("example.org/console", "homepage"), "does not match"),
    (setting("not a hash", "architecture", "64bit", "hash"), "does not match"),
    (without("architecture", "64bit", "url"), "'url' is a required property"),
    (setting({"url": "https://x/y.zip"}, "architecture", "x64"), "Additional properties are not allowed"),
    (setting("https://example.org/console-1.2.3.zip", "autoupdate", "architecture", "64bit", "url"),
     "does not match"),
    (setting({"url": "https://example.org/releases", "regex": "[\\d.]+"}, "checkver"), "does not match"),
    (setting(3, "version"), "is not of type 'string'"),
])
def test_what_scoop_refuses_is_refused(change, said):
    manifest = copy.deepcopy(GOOD)
    change(manifest)
    with pytest.raises(jsonschema.ValidationError) as refused:
        jsonschema.validate(manifest, RULES)
    assert said in refused.value.message
