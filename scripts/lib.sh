# Shared by the scripts: installs what is missing and builds the project.

# Installs the Debian packages given that are not installed yet.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Configures and builds into the folder given (default: build).
build_project() {
  local dir=${1:-build}
  shift || true
  cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j"$(nproc)"
}

# Configures the folder given (default options) and builds only the targets named after it.
build_targets() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" >/dev/null
  cmake --build "$ROOT/$dir" -j"$(nproc)" --target "$@"
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# lzma-dev: the LZMA SDK's C sources, compiled into the program (decoder) and the maker
# (encoder). libxxhash-dev: XXH3, header-only, the digest of the 2.1 format's checks.
BASE_PACKAGES=(cmake g++ make libssl-dev libgtest-dev lzma-dev libxxhash-dev)
# The Windows program: cross compiler, Wine to run it, icoutils to read its resources.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 icoutils osslsigncode openssl)
# clang with its runtimes (libFuzzer, sanitizers) for the fuzz build.
FUZZ_PACKAGES=(clang libclang-rt-dev)
# The benchmarks' peers and helpers: general delta tools, and GNU time for peak memory.
BENCH_PACKAGES=(bsdiff xdelta3 zstd time)
