#!/usr/bin/env bash
# `rivizezozud -report -includedb` over a database of about 100 MB (REPORT_BENCH_MB) while
# another process commits 200 transactions per second (REPORT_BENCH_COMMITS) in WAL mode.
# Prints the command's wall time and peak RSS, the archive's size, and whether the database
# in the archive passes integrity_check and holds a committed prefix of the writer's rows.
#   bench/systemreport/report_includedb.sh build/rivizezozud
set -euo pipefail
exe=$(realpath "${1:-build/rivizezozud}")
mb=${REPORT_BENCH_MB:-100}
rate=${REPORT_BENCH_COMMITS:-200}
dir=$(mktemp -d)
trap 'kill $writer 2>/dev/null || true; rm -rf "$dir"' EXIT
cd "$dir"
python3 - "$mb" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect("rivizezozud.sqlite3")
db.execute("PRAGMA journal_mode=WAL")
db.executescript("""
CREATE TABLE snapshots (id VARCHAR NOT NULL, type VARCHAR NOT NULL, data BLOB NOT NULL, lastUpdated INTEGER DEFAULT 0);
CREATE UNIQUE INDEX snapshots_type_id ON snapshots (type, id);
CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);
CREATE TABLE counter (n INTEGER PRIMARY KEY);
INSERT INTO bucket VALUES ('privateKey.Server', 'KEY');
""")
row = 4096
for i in range(int(sys.argv[1]) * 1024 * 1024 // row):
    db.execute("INSERT INTO snapshots (id, type, data) VALUES (?, 'LogEntry', ?)", (str(i), os.urandom(row // 2) * 2))
db.commit()
PY
echo "log line" > sitectrl.log
python3 - "$rate" <<'PY' &
import sqlite3, sys, time
db = sqlite3.connect("rivizezozud.sqlite3", isolation_level=None)
db.execute("PRAGMA busy_timeout=5000")
n, pause = 0, 1.0 / float(sys.argv[1])
while True:
    n += 1
    db.execute("INSERT INTO counter VALUES (?)", (n,))
    time.sleep(pause)
PY
writer=$!
sleep 1
start=$(date +%s.%N)
/usr/bin/time -f "peak_rss_kb=%M" -o time.txt "$exe" -report -includedb > out.txt 2>&1
end=$(date +%s.%N)
kill $writer; wait $writer 2>/dev/null || true
zip=$(ls sitectrl_*.zip)
echo "db_bytes=$(stat -c %s rivizezozud.sqlite3) archive_bytes=$(stat -c %s "$zip") wall_s=$(echo "$end - $start" | bc) $(cat time.txt)"
python3 - "$zip" <<'PY'
import sqlite3, sys, tempfile, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, "copy.sqlite3")
    open(p, "wb").write(z.read("Server/rivizezozud.sqlite3"))
    c = sqlite3.connect(p)
    ok = c.execute("PRAGMA integrity_check").fetchone()[0]
    cnt, mx = c.execute("SELECT COUNT(*), MAX(n) FROM counter").fetchone()
    keys = c.execute("SELECT COUNT(*) FROM bucket WHERE key LIKE 'privateKey.%'").fetchone()[0]
    print(f"integrity={ok} committed_rows={cnt} prefix={cnt == mx} private_keys={keys}")
PY
