#!/usr/bin/env bash
# Installs the library into an existing virtual environment, together with a requirements file, and
# checks the result.
#
#   venv_test_runner.sh --venv-dir DIR --requirements-path FILE
#                       [--gpu-present] [--dont-install-tarvex] [--reinstall-requirements]
#
#   --venv-dir DIR            the (fresh) environment to work in; it must exist
#   --requirements-path FILE  the requirements to install; a relative path is read against this
#                             script's folder (requirements/... lies beside it)
#   --gpu-present             the machine has a GPU: the library is installed with its `gpu` extra
#   --dont-install-tarvex     install only the requirements file (it may name the library itself)
#   --reinstall-requirements  install the requirements file again after the library
#
# In order: the environment is made to see the packages of the interpreter that built it (the
# framework runtimes are not installed again); the requirements are installed; the library is
# installed from a locally built wheel; the requirements again when asked; the packages installed
# in the environment must still have all their requirements (pip check); and where the library was
# installed, its end-to-end suite runs inside the environment (after a reinstall of the requirements,
# an import of both modules stands in for it). pip never reaches an index: it sees only what is
# installed and the folder of the wheel.
#
# The wheel: the folder $TARVEX_WHEEL_DIR holds it; without that setting the script builds it from
# the source tree that it lies in (a build folder of the project), with the interpreter that built
# the environment ($TARVEX_HOST_PYTHON overrides that interpreter).
#
# Exit statuses:
#   0    everything installed, the environment is consistent and the end-to-end suite passed
#   1    another failure: no wheel, the wheel could not be built, the end-to-end suite failed or the
#        library does not import
#   2    a wrong command line, or no environment at --venv-dir
#   3    pip's resolver refused the requirements (or the library with them): they conflict, or a
#        requirement is met by no package it can see
#   100  after the requirements were installed again, a package installed in the environment has a
#        requirement that is no longer met (pip check)
set -uo pipefail

usage() {
  echo "usage: $(basename "$0") --venv-dir DIR --requirements-path FILE [--gpu-present]" \
       "[--dont-install-tarvex] [--reinstall-requirements]" >&2
  exit 2
}

venv_dir="" requirements="" gpu=0 install_tarvex=1 reinstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --venv-dir) [ $# -ge 2 ] || usage; venv_dir="$2"; shift 2 ;;
    --requirements-path) [ $# -ge 2 ] || usage; requirements="$2"; shift 2 ;;
    --gpu-present) gpu=1; shift ;;
    --dont-install-tarvex) install_tarvex=0; shift ;;
    --reinstall-requirements) reinstall=1; shift ;;
    *) echo "venv_test_runner: unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$venv_dir" ] && [ -n "$requirements" ] || usage

here="$(cd "$(dirname "$0")" && pwd)"
case "$requirements" in /*) ;; *) requirements="$here/$requirements" ;; esac
[ -f "$requirements" ] || { echo "venv_test_runner: no requirements file at $requirements" >&2; exit 2; }
python="$venv_dir/bin/python"
[ -x "$python" ] || { echo "venv_test_runner: no environment at $venv_dir" >&2; exit 2; }

# Nothing the caller's settings point at may stand in for what gets installed here.
unset PYTHONPATH PYTHONHOME PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_FIND_LINKS
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex_venv_runner.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT

say() { echo "venv_test_runner: $*"; }

# The interpreter that built the environment (recorded by venv in pyvenv.cfg).
host_python="${TARVEX_HOST_PYTHON:-}"
if [ -z "$host_python" ] && [ -f "$venv_dir/pyvenv.cfg" ]; then
  host_python="$(sed -n 's/^command *= *\([^ ]*\) .*/\1/p' "$venv_dir/pyvenv.cfg" | head -n 1)"
fi

# Let the environment see the host's site folders after its own, so that the framework runtimes and
# the library's dependencies count as installed and packages installed here come first.
site="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" || exit 1
if [ -n "$host_python" ] && [ -x "$host_python" ]; then
  "$host_python" - "$python" > "$site/_tarvex_host_site.pth" <<'EOF' || exit 1
import subprocess, sys
target = subprocess.run([sys.argv[1], "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                        capture_output=True, text=True, check=True).stdout.strip()
if target == "%d.%d" % sys.version_info[:2]:
    for entry in sys.path:
        if entry.endswith(("site-packages", "dist-packages")):
            print(entry)
EOF
fi

pip() { "$python" -m pip --disable-pip-version-check --no-input "$@"; }

# The wheel of the library.
wheels="${TARVEX_WHEEL_DIR:-}"
if [ "$install_tarvex" = 1 ] || grep -qiE '^[[:space:]]*tarvex' "$requirements"; then
  if [ -z "$wheels" ]; then
    source_dir="$here"
    while [ "$source_dir" != / ] && ! grep -qs '^name = "tarvex"' "$source_dir/pyproject.toml"; do
      source_dir="$(dirname "$source_dir")"
    done
    if [ "$source_dir" = / ] || [ -z "$host_python" ]; then
      echo "venv_test_runner: no wheel of the library: set TARVEX_WHEEL_DIR to the folder that holds one" >&2
      exit 1
    fi
    wheels="$work/wheels"
    say "building the wheel from $source_dir"
    if ! CMAKE_BUILD_PARALLEL_LEVEL="${TARVEX_JOBS:-3}" "$host_python" -m pip wheel --disable-pip-version-check \
        --no-build-isolation --no-index --no-deps -w "$wheels" "$source_dir" > "$work/wheel.log" 2>&1; then
      cat "$work/wheel.log" >&2
      echo "venv_test_runner: the wheel could not be built" >&2
      exit 1
    fi
  fi
  ls "$wheels"/tarvex-*.whl > /dev/null 2>&1 || { echo "venv_test_runner: no tarvex wheel in $wheels" >&2; exit 1; }
fi
offline=(--no-index --progress-bar off)
[ -n "$wheels" ] && offline+=(--find-links "$wheels")

# pip install <what...>: a refusal of pip's resolver (conflicting requirements, or none that any
# package here satisfies) ends the script with 3, any other failure with 1.
install() {
  if pip install "${offline[@]}" "$@" 2>&1 | tee "$work/pip.log"; then return 0; fi
  if grep -qE 'ResolutionImpossible|No matching distribution found' "$work/pip.log"; then
    say "pip cannot satisfy the requirements"
    exit 3
  fi
  say "pip failed"
  exit 1
}

install_requirements() {
  say "installing $(basename "$requirements")"
  install -r "$requirements"
}

install_requirements
if [ "$install_tarvex" = 1 ]; then
  library="tarvex"
  [ "$gpu" = 1 ] && library="tarvex[gpu]"
  say "installing $library"
  install "$library"
  # A copy that the host already has satisfies pip; the environment gets its own from the wheel.
  ls -d "$site"/tarvex-*.dist-info > /dev/null 2>&1 || install --no-deps --force-reinstall "$library"
fi
if [ "$reinstall" = 1 ]; then
  install_requirements
fi

# pip check looks at every package the environment sees; the host's own inconsistencies are not
# this environment's, so only the packages installed here count.
own="$("$python" - "$site" <<'EOF'
import sys
from importlib import metadata
for dist in metadata.distributions(path=[sys.argv[1]]):
    print(dist.metadata["Name"].lower().replace("_", "-"))
EOF
)" || exit 1
broken="$(pip check | grep -E '^[^ ]+ [^ ]+ (requires|has requirement) ' | while read -r name rest; do
  normal="$(echo "$name" | tr 'A-Z_' 'a-z-')"
  if printf '%s\n' "$own" | grep -qxF "$normal"; then echo "$name $rest"; fi
done)"
if [ -n "$broken" ]; then
  echo "$broken" >&2
  say "the environment is broken"
  exit 100
fi

# The end-to-end suite runs once, in the environment that got the library on its own; after the
# requirements were installed again, both modules must still import.
if [ "$install_tarvex" = 1 ] && [ "$reinstall" = 0 ]; then
  say "running the end-to-end suite in the environment"
  (cd "$work" && "$venv_dir/bin/tarvex-run-tests-in-venv") || { say "the end-to-end suite failed"; exit 1; }
elif [ "$install_tarvex" = 1 ]; then
  (cd "$work" && "$python" -c "import tarvex, tests") || { say "the library does not import"; exit 1; }
fi
say "done"
exit 0
