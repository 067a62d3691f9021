#!/usr/bin/env bash
# cmake --install into a temporary prefix puts the program, what it ships and the desktop
# entry where a Linux desktop finds them.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in bin/mivoaudio \
         share/mivoaudio/MivoAudioMic.driver/pulse/mivoaudio-mic.pa \
         share/mivoaudio/MivoAudioMic.driver/pipewire/mivoaudio-mic.conf \
         share/applications/mivoaudio.desktop \
         share/icons/hicolor/scalable/apps/mivoaudio.svg; do
  if [[ ! -e $prefix/$f ]]; then echo "missing: $f"; status=1; fi
done
[[ -x $prefix/bin/mivoaudio ]] || { echo "bin/mivoaudio is not executable"; status=1; }
if [[ -e $prefix/share/applications/mivoaudio.desktop ]]; then
  desktop=$prefix/share/applications/mivoaudio.desktop
  grep -qx 'Exec=mivoaudio' "$desktop" || { echo "desktop entry: no Exec=mivoaudio"; status=1; }
  grep -qx 'Icon=mivoaudio' "$desktop" || { echo "desktop entry: no Icon=mivoaudio"; status=1; }
  desktop-file-validate "$desktop" || status=1  # desktop-file-utils (scripts/install-deps)
fi
exit $status
