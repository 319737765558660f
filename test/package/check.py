#!/usr/bin/env python3
"""Checks the Debian package of dravik-disks-monitor.

Usage: test/package/check.py PACKAGE.deb

Reads the package's control data, unpacks it with dpkg-deb -x into a scratch
directory and checks the files it ships with their owners, modes and
contents, the conffiles and maintainer scripts, the shared-library
dependencies, the installed program (its version and its flags against the
environment file and the unit) and the unit (systemd-analyze verify). As
root it also installs, removes and purges the package with dpkg --root in
a scratch root, where a changed conffile must survive the removal.
Prints one PASS or FAIL line per check; exits 1 when any check failed.
Python 3 standard library only.
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "dravik-disks-monitor"
BINARY = "/usr/bin/" + NAME
UNIT = "/usr/lib/systemd/system/" + NAME + ".service"
DEFAULTS = "/etc/default/" + NAME
ANALYZERS = "/etc/disks-monitor/analyzers.yml"
RULES = "/usr/share/" + NAME + "/" + NAME + ".rules.yml"
RECORDING = "/usr/share/" + NAME + "/" + NAME + ".recording.yml"
DOC = "/usr/share/doc/" + NAME
COPYRIGHT = DOC + "/copyright"
CHANGELOG = DOC + "/changelog.Debian.gz"
MANPAGE = "/usr/share/man/man1/" + NAME + ".1.gz"

# Every regular file of the package: mode, owner, and the repository file it
# is a copy of (None for the program).
FILES = {
    BINARY: ("-rwxr-xr-x", "root/root", None),
    UNIT: ("-rw-r--r--", "root/root", "deploy/" + NAME + ".service"),
    DEFAULTS: ("-rw-r--r--", "root/root", "deploy/" + NAME + ".default"),
    ANALYZERS: ("-rw-r--r--", "root/root", "deploy/analyzers.yml"),
    RULES: ("-rw-r--r--", "root/root", "deploy/prometheus/" + NAME + ".rules.yml"),
    RECORDING: ("-rw-r--r--", "root/root", "deploy/prometheus/" + NAME + ".recording.yml"),
    COPYRIGHT: ("-rw-r--r--", "root/root", "deploy/debian/copyright"),
    CHANGELOG: ("-rw-r--r--", "root/root", None),
    MANPAGE: ("-rw-r--r--", "root/root", None),
}
CONFFILES = [DEFAULTS, ANALYZERS]
SCRIPTS = ["postinst", "prerm", "postrm"]

failures = 0


def check(ok, what, detail=""):
    global failures
    if ok:
        print("PASS:", what)
    else:
        failures += 1
        print("FAIL:", what + (": " + detail if detail else ""))
    return ok


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kw)


def mode_text(path):
    return oct(os.stat(path).st_mode & 0o7777)


# -- control data -----------------------------------------------------------


def check_control(deb, control_dir):
    fields = {}
    for line in run("dpkg-deb", "-f", deb).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    arch = run("dpkg", "--print-architecture").stdout.strip()
    check(fields.get("Package") == NAME, "package name", repr(fields.get("Package")))
    check(fields.get("Architecture") == arch, "architecture is " + arch,
          repr(fields.get("Architecture")))
    check(bool(fields.get("Maintainer")), "maintainer given")

    conffiles = open(os.path.join(control_dir, "conffiles")).read().split()
    check(sorted(conffiles) == sorted(CONFFILES), "conffiles list the two files under /etc",
          repr(conffiles))
    for name in SCRIPTS:
        path = os.path.join(control_dir, name)
        if not check(os.path.isfile(path), "maintainer script " + name + " present"):
            continue
        check(mode_text(path) == "0o755", name + " mode 0755", mode_text(path))
        syntax = run("sh", "-n", path)
        check(syntax.returncode == 0, name + " is valid sh", syntax.stderr.strip())
    return fields


def parse_depends(text):
    """{package: [(op, version)]} of a Depends field without alternatives."""
    deps = {}
    for item in filter(None, (s.strip() for s in text.split(","))):
        m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]+)(?::\S+)?\s*(?:\((<<|<=|=|>=|>>)\s*(\S+)\))?", item)
        if not m:
            deps.setdefault(item, [])
            continue
        deps.setdefault(m.group(1), [])
        if m.group(2):
            deps[m.group(1)].append((m.group(2), m.group(3)))
    return deps


def owning_packages(paths):
    """{path: installed package holding it}, trying each path with and
    without the /usr prefix (merged /usr) and through its links; one
    dpkg-query call for all."""
    candidates = {}
    for path in paths:
        for p in (path, os.path.realpath(path)):
            for c in (p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p):
                candidates.setdefault(c, path)
    owners = {}
    for line in run("dpkg-query", "-S", *candidates).stdout.splitlines():
        pkgs, _, found = line.partition(": ")
        if found in candidates:
            owners.setdefault(candidates[found], pkgs.split(",")[0].split(":")[0].strip())
    return owners


def check_depends(fields, binary):
    """Each library the program links is declared through its package, and
    this machine's packages satisfy the declared versions."""
    deps = parse_depends(fields.get("Depends", ""))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", binary).stdout)
    check(len(needed) > 0, "the program links shared libraries", "readelf found none")
    resolved = {}
    for line in run("ldd", binary).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m.group(1)] = m.group(2)
    owners = owning_packages(resolved[s] for s in needed if s in resolved)
    for soname in needed:
        path = resolved.get(soname)
        pkg = owners.get(path)
        if not check(pkg is not None, soname + " belongs to an installed package", repr(path)):
            continue
        check(pkg in deps, "Depends names " + pkg + " for " + soname, fields.get("Depends", ""))
    for pkg, constraints in deps.items():
        installed = run("dpkg-query", "-W", "-f=${Version}", pkg)
        if not check(installed.returncode == 0, "dependency " + pkg + " is installed here"):
            continue
        for op, version in constraints:
            ok = run("dpkg", "--compare-versions", installed.stdout, op.replace("<<", "lt")
                     .replace(">>", "gt").replace("<=", "le").replace(">=", "ge")
                     .replace("=", "eq"), version).returncode == 0
            check(ok, "installed %s %s satisfies (%s %s)" % (pkg, installed.stdout, op, version))


# -- files --------------------------------------------------------------------


def check_files(deb, root):
    listed = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        parts = line.split(None, 5)
        if len(parts) == 6 and not parts[0].startswith("d"):
            listed[parts[5].lstrip(".")] = (parts[0], parts[1])
    check(sorted(listed) == sorted(FILES), "the package holds exactly the expected files",
          "got " + ", ".join(sorted(listed)))
    for path, (mode, owner, source) in FILES.items():
        if path not in listed:
            continue
        check(listed[path] == (mode, owner), "%s is %s %s" % (path, mode, owner),
              " ".join(listed[path]))
        if source is not None:
            same = open(os.path.join(REPO, source), "rb").read() == open(root + path, "rb").read()
            check(same, path + " is " + source)


def check_docs(root, fields):
    """The changelog names the package's version and maintainer; the manual
    page is the program's help, every command's flags included."""
    with gzip.open(root + CHANGELOG, "rt") as f:
        changelog = f.read()
    first = changelog.splitlines()[0] if changelog else ""
    check(first.startswith("%s (%s) " % (NAME, fields.get("Version"))),
          "the changelog's entry is the package's version", repr(first))
    check(" -- %s  " % fields.get("Maintainer") in changelog,
          "the changelog's entry is signed by the maintainer", changelog[-200:])
    with gzip.open(root + MANPAGE, "rt") as f:
        man = f.read()
    check(man.startswith(".\\\"") or man.startswith(".TH"), "the manual page is roff", man[:80])
    for text in (".TH DRAVIK-DISKS-MONITOR \"1\"", "SIDECAR COMMAND", "fencing.max",
                 "ALERTS COMMAND", "HEALTH COMMAND", "EXPLAIN COMMAND", "monitor.address"):
        check(text in man, "the manual page holds " + text)


def check_lintian(deb):
    """lintian reports no error (warnings are printed for the record)."""
    r = run("lintian", "--no-tag-display-limit", deb)
    tags = [l for l in (r.stdout + r.stderr).splitlines() if re.match(r"^[EWIPX]: ", l)]
    for tag in tags:
        print("lintian:", tag)
    errors = [t for t in tags if t.startswith("E: ")]
    check(not errors, "lintian reports no error", "; ".join(errors))


def check_program(root, fields):
    binary = root + BINARY
    kind = run("file", "-b", binary).stdout
    check(", stripped" in kind, "the program is stripped", kind.strip())
    r = run(binary, "version")
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and len(lines) == 4, "installed program prints four version lines",
          "status %d: %r" % (r.returncode, r.stdout + r.stderr))
    if lines:
        want = "%s, version %s" % (NAME, fields.get("Version"))
        check(lines[0] == want, "its version is the package's", "%r, want %r" % (lines[0], want))


# -- flags: program, environment file and unit ------------------------------


def sidecar_flags(binary):
    """[(name, default)] of `sidecar --help`, help itself left out."""
    out = run(binary, "sidecar", "--help").stdout
    flags = []
    for line in out.splitlines():
        m = re.match(r"\s+--([a-z][a-z.-]*)(?: value)?\s{2,}(.*?)(?: \(default: (.*)\))?$", line)
        if m and m.group(1) != "help":
            flags.append((m.group(1), m.group(3) or ""))
    return flags


def variable(flag):
    return "DISKMON_" + re.sub(r"[.-]", "_", flag).upper()


# The flags the package sets for production (the program's own defaults are
# for a trial run); every other flag's line is commented out at its default.
STATE_DIR = "/var/lib/" + NAME
PRODUCTION = {
    "log.level": "info",
    "pprof.enable": "false",
    "fencing.dry-run": "true",
    "state.dir": STATE_DIR,
}


def check_flags(root):
    flags = sidecar_flags(root + BINARY)
    check(len(flags) >= 12, "sidecar --help lists the flags", "found %d" % len(flags))
    env = open(root + DEFAULTS).read()
    unit = open(root + UNIT).read()
    env_lines = re.findall(r"^#?(DISKMON_\w+)=(.*)$", env, re.M)
    set_lines = dict(re.findall(r"^(DISKMON_\w+)=(.*)$", env, re.M))
    want_set = {variable(name): "--%s=%s" % (name, value) for name, value in PRODUCTION.items()}
    check(set_lines == want_set, "exactly the production settings are set in " + DEFAULTS,
          repr(set_lines))
    check(len(env_lines) == len(flags), "one line per flag",
          "%d lines, %d flags" % (len(env_lines), len(flags)))
    exec_start = re.search(r"^ExecStart=((?:.*\\\n)*.*)$", unit, re.M)
    words = exec_start.group(1).replace("\\\n", " ").split() if exec_start else []
    check(words[:2] == [BINARY, "sidecar"], "the unit runs " + BINARY + " sidecar", repr(words[:2]))
    check(len([w for w in words if w.startswith("$")]) == len(flags),
          "the unit passes one variable per flag")
    lines = dict(env_lines)
    for name, default in flags:
        var = variable(name)
        want = "--%s=%s" % (name, PRODUCTION.get(name, default))
        check(lines.get(var) == want, "%s shows %s" % (var, want), repr(lines.get(var)))
        check("$" + var in words, "the unit passes $" + var)
    # systemctl reload sends SIGHUP; the state directory the flag names is
    # the one systemd makes writable for the service.
    check(re.search(r"^ExecReload=/bin/kill -HUP \$MAINPID$", unit, re.M) is not None,
          "the unit reloads the service with SIGHUP")
    state = re.findall(r"^StateDirectory=(.*)$", unit, re.M)
    check(["/var/lib/" + d for d in state] == [STATE_DIR],
          "the unit's state directory is the flag file's " + STATE_DIR, repr(state))
    # Every line uncommented gives a command line the program accepts.
    args = [value for _, value in env_lines]
    r = run(root + BINARY, "sidecar", *args, "--help")
    check(r.returncode == 0 and "Incorrect Usage" not in r.stdout + r.stderr,
          "the program accepts every flag as the file writes it", (r.stdout + r.stderr)[:300])


def check_unit(root, scratch):
    """systemd-analyze verify on the unit, with its program path pointing
    into the unpacked package so that the program's presence is checked too."""
    unit_dir = os.path.join(scratch, "unit")
    os.mkdir(unit_dir)
    text = open(root + UNIT).read().replace(BINARY, root + BINARY)
    copy = os.path.join(unit_dir, os.path.basename(UNIT))
    with open(copy, "w") as f:
        f.write(text)
    r = run("systemd-analyze", "verify", "--man=no", copy)
    out = (r.stdout + r.stderr).strip()
    check(r.returncode == 0 and out == "", "systemd-analyze verify passes without a warning", out)


# -- dpkg --root ------------------------------------------------------------------


def check_dpkg_root(deb, scratch):
    if os.geteuid() != 0:
        print("SKIP: install with dpkg --root needs root")
        return
    root = os.path.join(scratch, "root")
    os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
    os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
    for name in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", name), "w").close()
    dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
            "--force-confold"]
    # Scratch roots hold no libraries, so dependencies are left unmet on purpose.
    r = run(*dpkg, "-i", deb)
    if not check(r.returncode == 0, "dpkg --root installs the package", r.stderr.strip()):
        return
    status = run("dpkg", "--root=" + root, "-s", NAME).stdout
    check("Status: install ok installed" in status, "dpkg records it as installed")
    check(all(os.path.isfile(root + p) for p in FILES), "dpkg installed every file")

    with open(root + DEFAULTS, "a") as f:
        f.write("DISKMON_DC_NAME=--dc.name=dc1\n")
    # What a running service would have left in its state directory.
    os.makedirs(root + STATE_DIR + "/dc1")
    open(root + STATE_DIR + "/dc1/alerts-memory.json", "w").close()
    r = run(*dpkg, "-r", NAME)
    check(r.returncode == 0, "dpkg removes it", r.stderr.strip())
    check(not os.path.exists(root + BINARY) and not os.path.exists(root + UNIT),
          "removal takes the program and the unit")
    check(os.path.isfile(root + DEFAULTS) and "dc1" in open(root + DEFAULTS).read()
          and os.path.isfile(root + ANALYZERS), "removal keeps the conffiles and their changes")
    check(os.path.isfile(root + STATE_DIR + "/dc1/alerts-memory.json"), "removal keeps the state")
    r = run(*dpkg, "-P", NAME)
    check(r.returncode == 0, "dpkg purges it", r.stderr.strip())
    check(not any(os.path.exists(root + p) for p in CONFFILES), "purge takes the conffiles")
    check(not os.path.exists(root + STATE_DIR), "purge takes the state directory")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check.py PACKAGE.deb")
    deb = os.path.abspath(sys.argv[1])
    for tool in ("dpkg-deb", "readelf", "ldd", "file", "systemd-analyze", "lintian"):
        if shutil.which(tool) is None:
            sys.exit("check.py: %s is missing (run scripts/install-deps)" % tool)
    scratch = tempfile.mkdtemp(prefix="diskmon-package.")
    try:
        control_dir = os.path.join(scratch, "control")
        root = os.path.join(scratch, "unpacked")
        for args in (["-e", deb, control_dir], ["-x", deb, root]):
            r = run("dpkg-deb", *args)
            if r.returncode != 0:
                sys.exit("check.py: dpkg-deb %s failed: %s" % (args[0], r.stderr.strip()))
        fields = check_control(deb, control_dir)
        check_depends(fields, root + BINARY)
        check_files(deb, root)
        check_program(root, fields)
        check_docs(root, fields)
        check_lintian(deb)
        check_flags(root)
        check_unit(root, scratch)
        check_dpkg_root(deb, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("package: %s" % ("FAILED, %d checks" % failures if failures else "all checks passed"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
