#!/usr/bin/env bash
# The toolbox's ATOMS life cycle, as a user goes through it, in a scratch folder:
#
#   install.sh SCILAB_CLI LIBRARY WORK
#
# Builds the binary archive with LIBRARY (tools/scripts/package.sh) and sets up
# WORK/scilab, a Scilab of the test's own (links to the real one's files, its own
# SCI/contrib and SCI/.atoms, and the "scilab" command test_run starts its tests
# with); with HOME, and so SCIHOME, in WORK/home it runs install.sce (atomsInstall
# in the "user" section, atomsLoad, the demos, test_run, the quit file), then
# remove.sce (atomsRemove). Prints "atoms: PASS" when both ran to their end, the
# installed folder is gone and nothing was left in SCI/contrib or SCI/.atoms,
# the scratch ones or the real ones.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
cli="$(readlink -f "$1")"
library="$2"
work="$3"

bin="$(dirname "$cli")"
sci="$(cd "$bin/../share/scilab" && pwd)"
[ -d "$sci/modules" ] || { echo "atoms: no Scilab tree at $sci" >&2; exit 1; }
[ -x "$bin/scilab-cli-bin" ] || { echo "atoms: no $bin/scilab-cli-bin" >&2; exit 1; }

# test_run runs SCI/../../bin/scilab, which Debian's scilab-cli does not have,
# and the real SCI must stay untouched: the launcher, copied to a scratch prefix,
# takes SCI from where it stands.
rm -rf "$work"
prefix="$work/scilab"
mkdir -p "$prefix/bin" "$prefix/share/scilab/contrib" "$prefix/share/scilab/.atoms" "$work/home"
cp "$cli" "$prefix/bin/scilab-cli"
ln -s "$bin/scilab-cli-bin" "$prefix/bin/scilab-cli-bin"
ln -s scilab-cli "$prefix/bin/scilab"
for f in "$sci"/*; do
    [ "$(basename "$f")" = contrib ] || ln -s "$f" "$prefix/share/scilab/"
done
[ -d "$sci/../locale" ] && ln -s "$(cd "$sci/../locale" && pwd)" "$prefix/share/locale"

# The real SCI's ATOMS state. A Scilab started as root probes SCI/contrib and
# SCI/.atoms with a file "dummy" that it deletes at once: not counted.
state() {
    ls -A "$sci/contrib" "$sci/.atoms" 2>/dev/null | grep -vx dummy || true
    find "$sci/.atoms" -type f ! -name dummy -exec md5sum {} + 2>/dev/null || true
}
before="$(state)"

export HOME="$work/home" PATH="$prefix/bin:$PATH" NARVEL_ATOMS_SCRATCH="$work"
unset NARVEL_LIBRARY NARVEL_BUILD_DIR NARVEL_ROOT
NARVEL_ATOMS_ZIP="$(NARVEL_LIBRARY="$library" bash "$top/tools/scripts/package.sh" "$work/dist" | tail -n 1)"
export NARVEL_ATOMS_ZIP
echo "atoms: archive $NARVEL_ATOMS_ZIP"

# Each script's own last line shows that it ran to its end.
session() {
    local script="$1"; shift
    "$prefix/bin/scilab-cli" -nb "$@" -e \
        "try, exec('$here/$script', -1), catch, mprintf('ERROR: %s\n', strcat(lasterror(), ' | ')), exit(1), end, exit(1)" \
        </dev/null 2>&1 | tee "$work/$script.log"
    grep -q "^$script: PASS\$" "$work/$script.log" || { echo "atoms: $script did not pass" >&2; return 1; }
}
session install.sce
session remove.sce -noatomsautoload

left="$(ls -A "$prefix/share/scilab/contrib"; find "$prefix/share/scilab/.atoms" -mindepth 1)"
if [ -n "$left" ]; then
    echo "atoms: written in the scratch SCI: $left" >&2
    exit 1
fi
if [ "$(state)" != "$before" ]; then
    echo "atoms: $sci/contrib or $sci/.atoms changed" >&2
    exit 1
fi
if compgen -G "$HOME/.Scilab/*/atoms/narvel" >/dev/null; then
    echo "atoms: the installed folder is still there" >&2
    exit 1
fi
echo "atoms: PASS"
