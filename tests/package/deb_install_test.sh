#!/usr/bin/env bash
# The Debian package, as a user gets it: made by cpack from the build tree,
# unpacked into a temporary root as dpkg installs it, and used from there.
# kez --version prints the project's version, an archive is made and
# extracted, and an installer is made with the packaged module, which kez
# finds in ../share/kez/ beside itself.
#
# usage: deb_install_test.sh BUILD-DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
debs=("$work"/packages/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb"
dpkg-deb --field "${debs[0]}" Package Version Depends
[ "$(dpkg-deb --field "${debs[0]}" Version)" = "$version" ] || fail "package version"
[[ "$(dpkg-deb --field "${debs[0]}" Depends)" == *libc6* ]] || fail "no dependency on libc6"

root="$work/root"
dpkg -x "${debs[0]}" "$root"
for file in usr/bin/kez usr/share/kez/kezsfx.exe usr/share/kez/kezsfx32.exe \
            usr/share/bash-completion/completions/kez; do
  [ -f "$root/$file" ] || fail "the package lacks $file"
done
ls "$root"/usr/share/man/man1/kez.1* >/dev/null || fail "the package lacks the manual page"

kez="$root/usr/bin/kez"
[ "$("$kez" --version)" = "kez $version" ] || fail "kez --version: $("$kez" --version)"

cd "$work"
mkdir -p data/sub
printf 'first file\n' >data/a.txt
head -c 20000 /dev/urandom >data/sub/b.bin
"$kez" a -q archive.kez data
"$kez" t -q archive.kez
"$kez" x -q -o out archive.kez
diff -r data out/data || fail "extracted files differ"

# No module named on the command line or in the environment.
env -u KEZ_MODULE -u KEZ_SFX_MODULE "$kez" sfx -q setup.exe data
[ "$(head -c 2 setup.exe)" = "MZ" ] || fail "setup.exe does not start with the module"
listing="$("$kez" l setup.exe)"
[[ "$listing" == *a.txt* ]] || fail "the installer does not list a.txt"
"$kez" t -q setup.exe
echo "package ${debs[0]##*/}: installed and run"
