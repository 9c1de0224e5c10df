#!/usr/bin/env bash
# Single-row INSERTs into a Live source against a hand-written trigger doing the same work, on a
# temporary cluster: pgbench with 4 clients for OVRA_BENCH_SECONDS (default 20) against three
# identical tables, one without a trigger, one whose PL/pgSQL AFTER ROW trigger upserts
# ovra.encode_text of the row's text into a vector table shaped like a knowledge base's (the peer),
# and one with a Live pipeline of one KnowledgeBase step; all on the dummy model. Prints the TPS of
# each, and last the ratio Live/hand-written TPS.
# $1: the (Release) build directory, whose library is installed.
set -euo pipefail
SECONDS_EACH=${OVRA_BENCH_SECONDS:-20}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql >/dev/null <<'SQL'
CREATE EXTENSION ovra CASCADE;
CREATE TABLE public.t_plain (id bigserial PRIMARY KEY, body text);
CREATE TABLE public.t_hand (id bigserial PRIMARY KEY, body text);
CREATE TABLE public.t_live (id bigserial PRIMARY KEY, body text);
CREATE TABLE public.hand_kb (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL, source_id TEXT NOT NULL,
                             part_ids BIGINT[], value vector, PRIMARY KEY (pipeline_id, source_id, part_ids));
CREATE FUNCTION public.hand_embed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO public.hand_kb (pipeline_id, source_id, part_ids, value)
  VALUES (1, NEW.id::text, '{0}', ovra.encode_text('dummy', NEW.body)::vector)
  ON CONFLICT (pipeline_id, source_id, part_ids) DO UPDATE SET value = EXCLUDED.value;
  RETURN NULL;
END
$$;
CREATE TRIGGER hand_embed AFTER INSERT ON public.t_hand FOR EACH ROW EXECUTE FUNCTION public.hand_embed();
SELECT name FROM ovra.create_pipeline('live', 't_live', 'KnowledgeBase', 'id', 'body',
  step_1_options => '{"model": "dummy", "data_format": "Text"}', auto_processing => 'Live');
SQL

tps() {
  local table=$1
  printf "INSERT INTO public.%s (body) VALUES ('a short text of a few words to embed');\n" "$table" >"$tmp/$table.sql"
  chown postgres: "$tmp/$table.sql"
  runuser -u postgres -- "$BIN/pgbench" -n -h "$tmp" -c 4 -j 4 -T "$SECONDS_EACH" -f "$tmp/$table.sql" postgres 2>&1 |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}

plain=$(tps t_plain)
hand=$(tps t_hand)
live=$(tps t_live)
rows=$(psql -c "SELECT (SELECT count(*) FROM public.t_live) = (SELECT count(DISTINCT source_id) FROM public.pipeline_live)")
[ "$rows" = t ] || { echo "the Live pipeline did not embed every row" >&2; exit 1; }
python3 - "$plain" "$hand" "$live" <<'PY'
import sys
plain, hand, live = (float(x) for x in sys.argv[1:])
print("single-row INSERTs, 4 clients: no trigger %.0f TPS, hand-written trigger %.0f TPS, Live pipeline %.0f TPS"
      % (plain, hand, live))
print("ratio Live/hand-written TPS: %.2f" % (live / hand))
PY
