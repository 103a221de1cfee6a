#!/usr/bin/env bash
# Installs what is missing, builds the module and opens the engine in the working directory
# (its ./db, logging.txt and plug-in folders live there), without the real-time capability:
# the feed threads ask for priority 99 and some busy-poll, which must not starve a shared machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"

export PYTHONPATH="$root/build/python${PYTHONPATH:+:$PYTHONPATH}"
exec setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice /usr/bin/python3 -i -c \
  "import quorcore; q = quorcore.Quorvex(); q.init(); print('quorcore ready: q.execute(\"...\")')"
