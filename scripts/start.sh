#!/usr/bin/env bash
# Installs what is missing, builds the module (only it: not the tests and benchmarks) and opens
# the engine's interactive shell in the working directory (its ./db, logging.txt, ./keys and
# plug-in folders live there); "quit" or "exit" leaves it. Runs without the real-time
# capability: the feed threads ask for priority 99 and some busy-poll, which must not starve a
# shared machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" --target quorcore -j "$(nproc)"

export PYTHONPATH="$root/build/python${PYTHONPATH:+:$PYTHONPATH}"
# Ctrl-C ends the shell like "quit".
exec setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice /usr/bin/python3 -c "
import sys
import quorcore
q = quorcore.Quorvex()
try:
    q.init()
except RuntimeError as e:
    # One line, as the shell prints its errors: the folder's name as its bytes.
    sys.stderr.buffer.write(('Error: %s\\n' % e).encode('utf-8', 'surrogateescape'))
    sys.exit(1)
try:
    q.enter_shell()
except KeyboardInterrupt:
    pass
"
