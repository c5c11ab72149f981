#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Does nothing when everything is already present, so it is cheap to run before every build.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev
  libsimdjson-dev nlohmann-json3-dev libfyaml-dev
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates openssl curl
)
# Extra sets, asked for by name: `install-deps.sh bench` adds the load tools.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(wrk nginx-light procps) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "install-deps: unknown package set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
