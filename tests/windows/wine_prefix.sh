#!/usr/bin/env bash
# Prepares Wine for the Windows tests, or stops it afterwards.
#
#   wine_prefix.sh start   make $WINEPREFIX once, then start its wineserver for the tests
#   wine_prefix.sh stop    stop that wineserver
#
# Message boxes exist under Wine only with a display driver; the null driver creates
# them without a display, invisible but real, so a test can read and press them.
# Everything long-lived is started with standard input and output detached: a Wine
# process left holding a test's pipe would keep the test waiting for its output.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts

quiet() { "$@" </dev/null >/dev/null 2>&1; }

case "${1:-}" in
  start)
    ready="$WINEPREFIX/.selfpatch-ready"
    if [ ! -f "$ready" ]; then
      rm -rf "$WINEPREFIX"
      quiet wineboot --init
      quiet wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
      quiet wineserver --kill || true
      quiet wineserver --wait || true
      touch "$ready"
    fi
    quiet wineserver --persistent
    quiet wineboot
    echo "Wine is ready in $WINEPREFIX"
    ;;
  stop)
    quiet wineserver --kill || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
