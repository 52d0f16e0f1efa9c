#!/bin/sh
# An installer that kez made with its own icon and version texts, signed
# afterwards with osslsigncode under a throw-away certificate, is a valid
# Authenticode file, still tests with kez and installs under Wine: the module
# finds its archive in front of the certificate table.
#
# Arguments: kez, the x86_64 module, the i686 module (may be missing), the
# icon file, the 64-bit Wine loader. Wine's prefix comes from WINEPREFIX.
# The i686 installer runs only where a 32-bit Wine loader is installed.
set -eu
kez=$1 module64=$2 module32=$3 icon=$4 wine64=$5

for tool in osslsigncode openssl xvfb-run; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p src/sub
printf 'hello\n' >src/hello.txt
seq 1 20000 >src/sub/numbers.txt
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=kez-test \
  >/dev/null 2>&1

install_with() {  # name, module, loader
  name=$1 module=$2 loader=$3
  "$kez" sfx -q --module "$module" --icon "$icon" --version-info "ProductName=Signed $name" \
    --version-info FileVersion=1.2.3.4 "$name.exe" src
  osslsigncode sign -certs cert.pem -key key.pem -n "kez test" -in "$name.exe" -out "$name-signed.exe" >/dev/null
  osslsigncode verify -CAfile cert.pem -in "$name-signed.exe" >verify.txt 2>&1 ||
    { cat verify.txt; echo "FAIL: $name: the signature does not verify"; exit 1; }
  "$kez" t -q "$name-signed.exe" || { echo "FAIL: $name: kez t of the signed installer"; exit 1; }
  [ -n "$loader" ] || { echo "$name: no Wine loader for it; signed and tested only"; return 0; }
  target=$(printf 'Z:%s/out-%s' "$work" "$name" | tr / '\\')
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24" "$loader" "$name-signed.exe" -s "-d$target" || status=$?
  wineserver -w || true
  [ "$status" -eq 0 ] || { echo "FAIL: $name: the signed installer ended with $status"; exit 1; }
  diff -r src "out-$name/src" || { echo "FAIL: $name: the installed files differ"; exit 1; }
  echo "$name: the signed installer installed"
}

install_with win64 "$module64" "$wine64"
if [ -f "$module32" ]; then
  loader32=""
  # Debian's wine32 package puts the 32-bit loader here.
  [ -x /usr/lib/wine/wine ] && loader32=/usr/lib/wine/wine
  install_with win32 "$module32" "$loader32"
fi
