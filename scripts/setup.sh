#!/usr/bin/env bash
# Installs everything the build, the tests and the development tools need.
# Idempotent and non-interactive; returns quickly when everything is present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# --with-r adds R and the R packages that regenerate the cost models' reference values
# (tests/reference data under src/semicontinuous_models/tests/reference and
# src/analysis_core/tests/reference): statmod and sandwich for the fits, posterior for the
# Bayesian chain's convergence diagnostics. CI does not need them.
with_r=0
for arg in "$@"; do
  case "$arg" in
    --with-r) with_r=1 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libtbb-dev libeigen3-dev libre2-dev libssl-dev libicu-dev
  libzstd-dev liblz4-dev libsnappy-dev libbrotli-dev zlib1g-dev
  libflatbuffers-dev flatbuffers-compiler
  libreadstat-dev readstat
  libglpk-dev
  nodejs npm
  poppler-utils fonts-dejavu-core
)
if ((with_r)); then
  debian_packages+=(r-base-core r-cran-statmod r-cran-sandwich r-cran-posterior)
fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs/npm may come from outside Debian's packages; accept any working binary.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node tools (independent Arrow reader, DuckDB for Parquet fixtures, the Typst engine behind
# tools/typst/typst), pinned.
if [ -f "$here/tools/node/package.json" ]; then
  if [ ! -d "$here/tools/node/node_modules" ] || [ "$here/tools/node/package-lock.json" -nt "$here/tools/node/node_modules" ]; then
    echo "setup: installing node tools"
    (cd "$here/tools/node" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$here/tools/node/node_modules"
  fi
fi
