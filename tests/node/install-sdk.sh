#!/usr/bin/env bash
# Installs a pinned npm package (by default the OpenAI Node SDK) into a scratch folder (never
# committed) for the real-client tests, and does nothing when that version is already there. Fails
# loudly when node or npm is missing or the npm registry cannot be reached: the test must not pass
# without the real client.
#
#   install-sdk.sh SCRATCH_DIR [PACKAGE VERSION]
set -euo pipefail

scratch=$(realpath -m "${1:?usage: install-sdk.sh SCRATCH_DIR [PACKAGE VERSION]}")
package=${2:-openai}
version=${3:-6.49.0}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "install-sdk: '$tool' is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

installed=$(node -e "try { console.log(require(process.argv[1]).version) } catch { }" \
  "$scratch/node_modules/$package/package.json" 2>/dev/null || true)
if [ "$installed" = "$version" ]; then
  echo "install-sdk: $package $version already in $scratch"
  exit 0
fi

mkdir -p "$scratch"
echo "install-sdk: installing $package $version into $scratch"
if ! npm install --prefix "$scratch" --no-save --no-package-lock --no-audit --no-fund \
    --fetch-retries=1 --fetch-timeout=60000 "$package@$version"; then
  echo "install-sdk: npm could not install $package@$version (is the npm registry reachable?)" >&2
  exit 1
fi
