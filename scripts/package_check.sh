#!/usr/bin/env bash
# Builds the Debian package from a configured build directory whose quillfen
# is built, checks its contents and dependencies, unpacks it into a scratch
# root and runs the packaged binary's configuration check on the packaged
# configuration; runs the maintainer scripts against recording stand-ins of
# the systemd helpers (under a scratch /run with a running systemd's marker
# when a mount namespace can be made); verifies the systemd unit when
# systemd-analyze is present.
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
for lib in libc6 libstdc++6 libcurl4 libnghttp2-14 libyaml-cpp0.7 libsimdjson libvips42 init-system-helpers; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
control=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$control" "$root"' EXIT
dpkg-deb -e "$deb" "$control"
grep -qx /etc/quillfen/config.yaml "$control/conffiles" || fail "config.yaml is not a conffile"
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "$script missing or not executable"
  sh -n "$control/$script" || fail "$script: syntax"
done

# Each maintainer script run as dpkg runs it, against stand-ins that record
# their calls; prints the calls. $1: whether systemd runs; the rest: the
# script and its arguments.
stubs=$(mktemp -d)
trap 'rm -rf "$control" "$root" "$stubs"' EXIT
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$tool" "$stubs" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
maintainer() {
  local running=$1
  shift
  : >"$stubs/calls"
  if [[ $running == yes && ! -d /run/systemd/system ]]; then
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && PATH="$0:$PATH" exec sh "$@"' \
      "$stubs" "$@" || fail "$*: failed"
  else
    PATH="$stubs:$PATH" sh "$@" || fail "$*: failed"
  fi
  cat "$stubs/calls"
}
expect() { grep -qx "$2" <<<"$1" || fail "expected '$2' among: $(tr '\n' ';' <<<"$1")"; }
refuse() { ! grep -qx "$2" <<<"$1" || fail "did not expect '$2'"; }
unit=quillfen.service
calls=$(maintainer no "$control/postinst" configure "")
expect "$calls" "deb-systemd-helper enable $unit"
if [[ -d /run/systemd/system ]] || unshare -m true 2>/dev/null; then
  calls=$(maintainer yes "$control/postinst" configure "")
  expect "$calls" "deb-systemd-helper enable $unit"
  expect "$calls" "deb-systemd-invoke start $unit"
  calls=$(maintainer yes "$control/postinst" configure 0.1.0)
  expect "$calls" "deb-systemd-invoke restart $unit"
  calls=$(maintainer yes "$control/prerm" upgrade 9.9.9)
  refuse "$calls" "deb-systemd-invoke stop $unit"
  calls=$(maintainer yes "$control/prerm" remove)
  expect "$calls" "deb-systemd-invoke stop $unit"
else
  echo "package: no mount namespace here; maintainer scripts checked without a running systemd"
fi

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
