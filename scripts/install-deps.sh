#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Does nothing when everything is already present, so it is cheap to run before every build.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev
  libsimdjson-dev nlohmann-json3-dev libfyaml-dev
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev libsqlite3-dev libvectorscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates openssl curl
  nodejs npm
  tinyproxy-bin prometheus
  chromium
)
# Extra sets, asked for by name: `install-deps.sh bench` adds the load tools.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(wrk nginx-light procps strace valgrind) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "install-deps: unknown package set '$extra'" >&2; exit 2 ;;
  esac
done

# What the installed packages provide counts as well: a Node.js build that bundles npm provides
# (and conflicts with) the npm package, and asking apt for it would try to replace that Node.js.
provided=" $(dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null | grep '^install ok installed|' |
  cut -d'|' -f2 | tr ',' '\n' | sed 's/ (.*//; s/^ *//' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  [[ "$provided" == *" $p "* ]] && continue
  missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
