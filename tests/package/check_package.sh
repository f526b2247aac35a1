#!/bin/bash
# Packs the build as a .deb and checks it as a user's machine would see it:
# its fields and files, lintian, the desktop entry, the metainfo, the udev
# rule, and the program running from an unpacked root.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$dir/out" >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; fail "cpack"; }
deb=$(ls "$dir"/out/kestrel_*.deb)
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "kestrel_0.10.3_${arch}.deb" ]] || fail "package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrel ]] || fail "Package field"
[[ $(field Version) == 0.10.3 ]] || fail "Version field"
[[ -n $(field Maintainer) && -n $(field Homepage) ]] || fail "Maintainer or Homepage missing"
field Depends | grep -q 'libwebkit2gtk-4.1' || fail "Depends does not come from the binary: $(field Depends)"
[[ $(field Description | wc -l) -gt 2 ]] || fail "no long description"

dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"
id=$(basename "$dir"/root/usr/share/applications/*.desktop .desktop)
for f in usr/bin/kestrel usr/lib/udev/rules.d/60-kestrel.rules \
  "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
  usr/share/man/man1/kestrel.1.gz usr/share/doc/kestrel/copyright \
  usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256,512x512}/apps/"$id.png"; do
  [[ -f $dir/root/$f ]] || fail "missing /$f"
done
file -b "$dir/root/usr/share/icons/hicolor/256x256/apps/$id.png" | grep -q '256 x 256' || fail "256 icon size"
[[ -x $dir/control/postinst && -x $dir/control/postrm ]] || fail "maintainer scripts"

# The rule grants the seat user access and keeps ModemManager off the port.
rules=$dir/root/usr/lib/udev/rules.d/60-kestrel.rules
grep -q 'ATTRS{idVendor}=="303a", ATTRS{idProduct}=="1001".*TAG+="uaccess".*ENV{ID_MM_DEVICE_IGNORE}="1"' "$rules" ||
  fail "no rule for the USB-Serial/JTAG port"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rules" || fail "udevadm verify"
else
  /usr/bin/python3 "$here/check_udev_rules.py" "$rules" || fail "udev rule syntax"
fi

# The maintainer scripts do no harm where udev is absent.
PATH=/nonexistent /bin/sh "$dir/control/postinst" configure || fail "postinst without udev"
PATH=/nonexistent /bin/sh "$dir/control/postrm" remove || fail "postrm without udev"

desktop-file-validate "$dir/root/usr/share/applications/$id.desktop" || fail "desktop entry"
grep -q '^Exec=kestrel$' "$dir/root/usr/share/applications/$id.desktop" || fail "Exec line"
appstreamcli validate --no-net "$dir/root/usr/share/metainfo/$id.metainfo.xml" >"$dir/as.log" 2>&1 ||
  { cat "$dir/as.log"; fail "metainfo"; }
zcat "$dir/root/usr/share/man/man1/kestrel.1.gz" | grep -q 'self.-test' || fail "manual page lacks the options"

lintian --tag-display-limit 0 "$deb" >"$dir/lintian.log" 2>&1 || true
if grep -q '^E:' "$dir/lintian.log"; then cat "$dir/lintian.log"; fail "lintian errors"; fi

# The packed program runs from where it was unpacked.
program=$dir/root/usr/bin/kestrel
out=$("$program" -self-test)
echo "$out" | grep -q '"passed":true' || fail "self-test from the package: $out"

# The packed program carries no development switches: it starts although
# KESTREL_SIM_BLE names no folder (a development build stops there) and
# lists no port of KESTREL_EXTRA_PORTS.
for name in KESTREL_SIM_BLE KESTREL_EXTRA_PORTS; do
  if grep -q "$name" "$program"; then fail "the packed program reads $name"; fi
done
touch "$dir/extra-port"
mkdir "$dir/home"
HOME=$dir/home XDG_CONFIG_HOME='' KESTREL_SIM_BLE=$dir/no-such-folder \
  KESTREL_EXTRA_PORTS="$dir/extra-port=303a:1001:PACKAGECHECK:Kestrel" \
  "$program" -headless -state-dir "$dir/state" >"$dir/app.out" 2>"$dir/app.err" &
app=$!
trap 'kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; rm -rf "$dir"' EXIT
page=
for _ in $(seq 300); do
  page=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$dir/app.out" || true)
  [[ -n $page ]] && break
  kill -0 "$app" 2>/dev/null || fail "the packed program stopped: $(cat "$dir/app.err")"
  sleep 0.1
done
[[ -n $page ]] || fail "the packed program printed no page address within 30 s"
token=$(curl -sf "$page" | grep -o 'name="plays-token" content="[0-9a-f]*"' | grep -o '[0-9a-f]\{48\}') ||
  fail "no token in the page"
ports=$(curl -sf -H "X-Plays-Token: $token" "${page}api/ports") || fail "/api/ports"
[[ $ports == '['* && $ports != *PACKAGECHECK* ]] || fail "the ports of the packed program: $ports"
echo "package ok: $(basename "$deb")"
