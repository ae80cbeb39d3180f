#!/bin/sh
# The differential test: tests/diff/run.sh LIBRARY SEEDS [more difftest.py options]
# Runs seeds 0..SEEDS-1 in both modes (against a throwaway PostgreSQL 15 cluster and
# the engine-only checks). Exits 77 (a skip for CTest) when Python 3's psycopg2 or
# PostgreSQL 15 is missing, with a message saying which.
lib=$1 seeds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
if [ -z "$py" ]; then
  echo "difftest skipped: no python3 (install python3 and python3-psycopg2)"; exit 77
fi
if ! "$py" -c 'import psycopg2' 2>/dev/null; then
  echo "difftest skipped: $py has no psycopg2 (apt-get install python3-psycopg2)"; exit 77
fi
bindir=$(pg_config --bindir 2>/dev/null)
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
if [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "difftest skipped: PostgreSQL 15 server not installed (apt-get install postgresql-15)"; exit 77
fi
if [ "$(id -u)" = 0 ] && ! id postgres >/dev/null 2>&1; then
  echo "difftest skipped: running as root and there is no postgres user to run the cluster"; exit 77
fi
exec "$py" "$here/difftest.py" --lib "$lib" --seeds "0:$seeds" "$@"
