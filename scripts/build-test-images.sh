#!/usr/bin/env bash
# Builds the offline test images, each only when it is missing (or, for Debian, out of date):
#   - a Debian image with bash, git, node, python3 and procps, made by mmdebstrap from this machine's own Debian
#     mirror (the one apt uses), then loaded with `docker import`;
#   - a tiny busybox image from Debian's busybox-static.
# No registry is reachable here, so nothing is ever pulled. Quiet on success.
# The image names are also in tests/support/test_images.h; keep both in step.
set -euo pipefail

DEBIAN_IMAGE=tarvo-test/debian:bookworm
BUSYBOX_IMAGE=tarvo-test/busybox:latest

# Imported images carry no configuration; a PATH lets `docker run IMAGE prog` find prog.
IMAGE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
SUITE=bookworm
# What the Debian image holds; the list is stored in an image label, so that an image built from
# an older list is built again.
DEBIAN_PACKAGES=bash,ca-certificates,git,nodejs,python3-minimal,procps
# mmdebstrap takes ~25 s on a warm mirror; a stuck download must not hang CI.
MMDEBSTRAP_TIMEOUT=${TARVO_MMDEBSTRAP_TIMEOUT:-900}

die() { echo "build-test-images: $*" >&2; exit 1; }

command -v docker >/dev/null 2>&1 || die "docker not found (run scripts/install-deps.sh)"
docker version >/dev/null 2>&1 || die "no Docker Engine answers (run scripts/start-dockerd.sh)"

image_exists() { docker image inspect "$1" >/dev/null 2>&1; }
# True when the image exists and was built from the given package list.
image_current() {
  [ "$(docker image inspect -f '{{ index .Config.Labels "tarvo.test.packages" }}' "$1" 2>/dev/null)" = "$2" ]
}

WORK=""
cleanup() { if [ -n "$WORK" ]; then rm -rf "$WORK"; fi; }
trap cleanup EXIT
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-images.XXXXXX")

# Prints the first mirror URI that apt uses for the main Debian suite. deb822 files are read
# paragraph by paragraph; the one-line format is the fallback.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk -v suite="$SUITE" '
      function flush() {
        if (uris != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && (" " suites " ") ~ (" " suite " ")) {
          split(uris, u, /[ \t]+/); print u[1]; found = 1; exit
        }
        uris = ""; suites = ""; types = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "uris:"   { $1 = ""; sub(/^[ \t]+/, ""); uris = $0 }
      tolower($1) == "suites:" { $1 = ""; sub(/^[ \t]+/, ""); suites = $0 }
      tolower($1) == "types:"  { $1 = ""; sub(/^[ \t]+/, ""); types = $0 }
      END { if (!found) flush() }
    ' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return 0; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENTS...
    uri=$(awk -v suite="$SUITE" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }
    ' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return 0; fi
  done
  return 1
}

build_debian() {
  command -v mmdebstrap >/dev/null 2>&1 || die "mmdebstrap not found (run scripts/install-deps.sh)"
  local mirror tar="$WORK/debian.tar"
  mirror=$(debian_mirror) || die "no Debian $SUITE mirror found in the apt sources"
  if ! timeout "$MMDEBSTRAP_TIMEOUT" mmdebstrap --quiet --variant=minbase \
      --include="$DEBIAN_PACKAGES" "$SUITE" "$tar" "$mirror" \
      >"$WORK/mmdebstrap.log" 2>&1; then
    tail -n 30 "$WORK/mmdebstrap.log" >&2 || true
    die "mmdebstrap of $SUITE from $mirror failed"
  fi
  docker import --change "ENV PATH=$IMAGE_PATH" \
    --change "LABEL tarvo.test.packages=$DEBIAN_PACKAGES" "$tar" "$DEBIAN_IMAGE" >/dev/null ||
    die "docker import of $DEBIAN_IMAGE failed"
  rm -f "$tar"
}

build_busybox() {
  local bb stage="$WORK/busybox"
  bb=/bin/busybox
  [ -x "$bb" ] || bb=$(command -v busybox) || die "busybox not found (install busybox-static)"
  # The image has no libc, so only the static build works in it.
  if ldd "$bb" >/dev/null 2>&1; then
    die "$bb is dynamically linked; install busybox-static"
  fi
  mkdir -p "$stage/bin" "$stage/tmp" "$stage/etc" "$stage/root"
  chmod 1777 "$stage/tmp"
  cp "$bb" "$stage/bin/busybox"
  # --install needs /proc/self/exe to name the binary it links to, so it runs from the copy.
  chroot "$stage" /bin/busybox --install -s /bin
  echo 'root:x:0:0:root:/root:/bin/sh' >"$stage/etc/passwd"
  echo 'root:x:0:' >"$stage/etc/group"
  tar -C "$stage" --numeric-owner -cf "$WORK/busybox.tar" .
  docker import --change "ENV PATH=$IMAGE_PATH" "$WORK/busybox.tar" "$BUSYBOX_IMAGE" >/dev/null ||
    die "docker import of $BUSYBOX_IMAGE failed"
}

image_exists "$BUSYBOX_IMAGE" || build_busybox
image_current "$DEBIAN_IMAGE" "$DEBIAN_PACKAGES" || build_debian
