#!/usr/bin/env bash
# Builds the Debian package from a configured build directory whose quillfen
# is built, checks its contents and dependencies, unpacks it into a scratch
# root and runs the packaged binary's configuration check on the packaged
# configuration; verifies the systemd unit when systemd-analyze is present.
#   usage: scripts/package_check.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
out="$build/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/quillfen_*.deb)
fail() { echo "package: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quillfen ./lib/systemd/system/quillfen.service ./etc/quillfen/config.yaml \
  ./usr/share/doc/quillfen/README.md; do
  grep -qE " $f\$" <<<"$contents" || fail "$f missing from $deb"
done
[[ $(dpkg-deb -f "$deb" Package) == quillfen ]] || fail "wrong package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libcurl4 libnghttp2-14 libyaml-cpp0.7 libsimdjson; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
control=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$control" "$root"' EXIT
dpkg-deb -e "$deb" "$control"
grep -qx /etc/quillfen/config.yaml "$control/conffiles" || fail "config.yaml is not a conffile"

dpkg -x "$deb" "$root"
ok=$("$root/usr/bin/quillfen" --check-config --config "$root/etc/quillfen/config.yaml")
[[ $ok == "Configuration OK: \"$root/etc/quillfen/config.yaml\"" ]] || fail "unexpected check output: $ok"

if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin/quillfen, which is not installed here: verify a
  # copy that names the unpacked one.
  unit="$control/quillfen.service"
  sed "s|/usr/bin/quillfen|$root/usr/bin/quillfen|g" "$root/lib/systemd/system/quillfen.service" >"$unit"
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify found problems"
fi
echo "package: $(basename "$deb") checked ($depends)"
