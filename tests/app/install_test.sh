#!/usr/bin/env bash
# cmake --install into a temporary prefix puts the program, what it ships and the desktop
# entry where a Linux desktop finds them; the installed program then starts and finds its
# worker, its voice lab and the virtual mic in its own data folder, and installs the virtual
# mic from there, with the source and build folders gone.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in bin/mivoaudio \
         share/mivoaudio/MivoAudioMic.driver/pulse/mivoaudio-mic.pa \
         share/mivoaudio/MivoAudioMic.driver/pipewire/mivoaudio-mic.conf \
         share/mivoaudio/clone_worker.py \
         share/mivoaudio/lab/pyproject.toml \
         share/mivoaudio/desktop/mivoaudio.svg \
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
[[ $status -eq 0 ]] || exit $status

# The rest runs in a mount namespace of its own, where empty folders hide the source and
# build folders (and nothing else changes). Root needs no user namespace for it.
namespace=(unshare --mount --propagation private)
[[ $(id -u) -eq 0 ]] || namespace+=(--map-root-user)
"${namespace[@]}" bash -s "$build" "$source" "$prefix" <<'INSIDE'
set -euo pipefail
build=$1 source=$2 prefix=$3
data=$prefix/share/mivoaudio
for dir in "$build" "$source"; do
  [[ -d $dir ]] && mount -t tmpfs -o size=1m none "$dir"
done
if [[ -e $source/resources/clone_worker.py || -e $build/bin/mivoaudio ]]; then
  echo "the source and build folders could not be hidden"; exit 1
fi
status=0

# What the program finds, and where.
found=$("$prefix/bin/mivoaudio" --check-resources) || { echo "$found"; echo "--check-resources failed"; exit 1; }
echo "$found"
expect() {
  grep -qxF "$1: $2" <<<"$found" || { echo "expected \"$1: $2\""; status=1; }
}
expect worker "$data/clone_worker.py"
expect "voice lab" "$data/lab"
expect "virtual mic" "$data/MivoAudioMic.driver"
expect icon "$data/desktop/mivoaudio.svg"

# The program's own install command, run against an empty system root instead of /:
# every file it copies comes from the data folder and arrives whole.
command=$(sed -n 's/^virtual mic install: //p' <<<"$found")
root=$(mktemp -d)
sources=$(grep -o "cp '[^']*'" <<<"$command" | sed "s/^cp '//; s/'\$//")
[[ $(wc -l <<<"$sources") -eq 2 ]] || { echo "the install command copies no two files: $command"; status=1; }
while read -r file; do
  [[ $file == "$data/MivoAudioMic.driver/"* && -f $file ]] || { echo "installs from outside the data folder: $file"; status=1; }
done <<<"$sources"
sh -c "${command//\'\/etc\//\'$root\/etc\/}" || { echo "the install command failed"; status=1; }
cmp "$data/MivoAudioMic.driver/pulse/mivoaudio-mic.pa" "$root/etc/pulse/default.pa.d/mivoaudio-mic.pa" || status=1
cmp "$data/MivoAudioMic.driver/pipewire/mivoaudio-mic.conf" "$root/etc/pipewire/pipewire.conf.d/mivoaudio-mic.conf" || status=1
rm -rf "$root"

# The program starts with a fresh home (its settings are written once its signal handlers
# are in place) and quits cleanly on SIGTERM.
home=$(mktemp -d)
mkdir -m 700 "$home/runtime"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
  XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=offscreen PULSE_SERVER=unix:$home/no-sound-server \
  "$prefix/bin/mivoaudio" 2>"$home/stderr" &
pid=$!
for _ in $(seq 300); do
  [[ -e $home/.config/MivoAudio/settings.json ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -e $home/.config/MivoAudio/settings.json ]] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  [[ $code -eq 0 ]] || { echo "the program ended with $code after SIGTERM"; status=1; }
else
  echo "the installed program did not start"; status=1
  kill -KILL "$pid" 2>/dev/null || true
fi
cat "$home/stderr" >&2
rm -rf "$home"
[[ $status -eq 0 ]] && echo "the installed program found everything in $data"
exit $status
INSIDE
