#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; with --build only
# what building tarvo-runner and running it on the host needs (no Docker, no test tools).
# Idempotent: packages already present are not touched, and a second run is quiet.
set -euo pipefail

BUILD_PACKAGES=(
  g++ cmake ninja-build ccache make pkg-config
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libprotobuf-dev protobuf-compiler libcli11-dev libfmt-dev libarchive-dev
  libssl-dev libsqlite3-dev zlib1g-dev libbrotli-dev
  git
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  docker.io containerd runc mmdebstrap busybox-static nodejs npm
  prometheus iproute2 procps
)
if [ "${1:-}" = "--build" ]; then
  PACKAGES=("${BUILD_PACKAGES[@]}")
else
  PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# nodejs may come from another source (already providing node and npm); do not fight it.
if command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
