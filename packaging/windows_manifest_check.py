#!/usr/bin/python3
"""Checks the winget and Scoop manifests the Windows packaging wrote against
the packages beside them: each parses (YAML, JSON), the winget set is one
package and version in schema 1.6 or later for the packages' architecture,
and every SHA-256 is the one of the file its URL names, the Scoop manifest
keeps the rules of Scoop's schema (windows_scoop_rules.json: homepage,
checkver and autoupdate among them), its checkver pattern finds this
version in the ZIP's name and its autoupdate names this ZIP for this
version, the Scoop programs are in the ZIP, and the winget codes are the
MSI's own.

    windows_manifest_check.py BUILD_DIR VERSION   (BUILD_DIR: where CPack left them)
"""
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import zipfile

import jsonschema
import yaml

RULES = pathlib.Path(__file__).with_name("windows_scoop_rules.json")
# The packages' name ends with their bitness: CPack's win64 or win32.
ARCHITECTURES = {"win64": ("x64", "64bit"), "win32": ("x86", "32bit")}


def fail(message):
    sys.exit(f"windows_manifest_check: {message}")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def package_named_by(build, url):
    """The package in BUILD whose name ends URL."""
    path = build / url.rsplit("/", 1)[-1]
    if not path.is_file():
        fail(f"{url} names {path.name}, which is not in {build}")
    return path


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], check=True,
                           capture_output=True, text=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    fail(f"{msi.name} has no {name}")


def load_winget(build):
    """The three files of the one winget manifest set, by ManifestType."""
    sets = [d for d in (build / "winget").glob("*/*") if d.is_dir()]
    if len(sets) != 1:
        fail(f"not one winget manifest set in {build / 'winget'}: {sets}")
    manifests = {}
    for path in sorted(sets[0].glob("*.yaml")):
        with open(path, encoding="utf-8") as stream:
            manifest = yaml.safe_load(stream)
        manifests[manifest["ManifestType"]] = manifest
    if sorted(manifests) != ["defaultLocale", "installer", "version"]:
        fail(f"the winget set in {sets[0]} has {sorted(manifests)}")
    return sets[0], manifests


def bitness(build):
    """winget's and Scoop's names of the architecture of the one ZIP in BUILD."""
    zips = list(build.glob("ombrel-console-*.zip"))
    if len(zips) != 1:
        fail(f"not one ZIP in {build}: {zips}")
    return ARCHITECTURES[zips[0].stem.rsplit("-", 1)[-1]]


def check_winget(build, version, architecture):
    folder, manifests = load_winget(build)
    identifier = folder.parent.name
    for kind, manifest in manifests.items():
        if manifest["PackageIdentifier"] != identifier or manifest["PackageVersion"] != version:
            fail(f"the {kind} manifest is for {manifest['PackageIdentifier']} "
                 f"{manifest['PackageVersion']}, not {identifier} {version}")
        schema = tuple(int(part) for part in str(manifest["ManifestVersion"]).split("."))
        if schema < (1, 6, 0):
            fail(f"the {kind} manifest's schema is {manifest['ManifestVersion']}, older than 1.6.0")
    if manifests["version"]["DefaultLocale"] != manifests["defaultLocale"]["PackageLocale"]:
        fail("the version manifest's DefaultLocale has no locale manifest")
    installer = manifests["installer"]
    for entry in installer["Installers"]:
        if entry["Architecture"] != architecture:
            fail(f"the winget installer is for {entry['Architecture']}, not {architecture}")
        msi = package_named_by(build, entry["InstallerUrl"])
        if entry["InstallerSha256"].lower() != sha256(msi):
            fail(f"InstallerSha256 {entry['InstallerSha256']} is not the SHA-256 of {msi.name}")
        if installer["ProductCode"] != msi_property(msi, "ProductCode"):
            fail(f"ProductCode {installer['ProductCode']} is not {msi.name}'s")
        for apps in installer["AppsAndFeaturesEntries"]:
            if apps["UpgradeCode"] != msi_property(msi, "UpgradeCode"):
                fail(f"UpgradeCode {apps['UpgradeCode']} is not {msi.name}'s")
    return len(installer["Installers"])


def check_scoop(build, version, bits):
    manifests = list((build / "scoop").glob("*.json"))
    if len(manifests) != 1:
        fail(f"not one Scoop manifest in {build / 'scoop'}")
    with open(manifests[0], encoding="utf-8") as stream:
        manifest = json.load(stream)
    with open(RULES, encoding="utf-8") as stream:
        rules = json.load(stream)
    try:
        jsonschema.validate(manifest, rules)
    except jsonschema.ValidationError as error:
        path = "/".join(str(part) for part in error.absolute_path) or "the manifest"
        fail(f"the Scoop manifest breaks Scoop's rules at {path}: {error.message}")
    if manifest["version"] != version:
        fail(f"the Scoop manifest is for {manifest['version']}, not {version}")
    if sorted(manifest["architecture"]) != [bits]:
        fail(f"the Scoop manifest is for {sorted(manifest['architecture'])}, not {bits}")
    package = manifest["architecture"][bits]
    archive = package_named_by(build, package["url"])
    if package["hash"] != sha256(archive):
        fail(f"the Scoop hash {package['hash']} is not the SHA-256 of {archive.name}")
    found = re.search(manifest["checkver"]["regex"], archive.name)
    if not found or found.group(1) != version:
        fail(f"checkver's {manifest['checkver']['regex']} finds no {version} in {archive.name}")
    update = manifest["autoupdate"]["architecture"][bits]
    for field in ("url", "extract_dir"):
        if update[field].replace("$version", version) != package[field]:
            fail(f"autoupdate's {field} {update[field]} is not {package[field]} for {version}")
    with zipfile.ZipFile(archive) as contents:
        names = set(contents.namelist())
    for program in manifest["bin"]:
        inside = f"{package['extract_dir']}/{program.replace(chr(92), '/')}"
        if inside not in names:
            fail(f"the Scoop manifest's {program} is not in {archive.name} ({inside})")
    if not manifest["bin"]:
        fail("the Scoop manifest puts no program on PATH")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: windows_manifest_check.py BUILD_DIR VERSION")
    build = pathlib.Path(sys.argv[1])
    version = sys.argv[2]
    architecture, bits = bitness(build)
    installers = check_winget(build, version, architecture)
    check_scoop(build, version, bits)
    print(f"windows_manifest_check: the winget set ({installers} installer) and the Scoop "
          f"manifest ({bits}) parse, keep their rules and carry the packages' SHA-256")


if __name__ == "__main__":
    main()
