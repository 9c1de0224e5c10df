#!/usr/bin/env bash
# Rows per second of ovra.summarize_text_aggregate over the built-in dummy model against string_agg
# over the same rows (one group of 10,000 and of 100,000 rows of 100 characters), on a temporary
# cluster. The aggregate's state is appended to in place while the group runs, so a group should
# cost time in its rows, as string_agg's does: the line "linear" compares the time of 100,000 rows
# with ten times that of 10,000 (target: at most 1.2, i.e. 12x the time for 10x the rows). One
# warm-up run each, then the median of OVRA_BENCH_ROUNDS (default 5); the last line is the ratio
# aggregate/string_agg in rows per second at 100,000 rows (target >= 0.2; the dummy model's
# summary of the gathered text is part of the aggregate's time). $1: the (Release) build directory,
# whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-5}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null
psql -c "CREATE TABLE rows_in AS SELECT i, repeat(chr(97 + i % 26), 100) AS t FROM generate_series(1, 100000) i"
# Equal results first: the aggregate's gathered text is string_agg's.
psql -c "CREATE AGGREGATE gathered(text, json) (SFUNC = ovra.summ_txt_agg_summ_txt_agg_state,
           STYPE = ovra.summarizetextaggregatestate, INITCOND = '{ \"accumulated_text\": \"\", \"row_count\": 0 }')"
same=$(psql -c "SELECT (SELECT (gathered(t, '{\"model\": \"dummy\"}' ORDER BY i)::text::json->>'accumulated_text') FROM rows_in)
                     = (SELECT string_agg(t, chr(10) ORDER BY i) FROM rows_in)")
echo "gathered text equals string_agg's: $same"
[ "$same" = t ] || exit 1

declare -A agg_ms str_ms
for n in 10000 100000; do
  agg_ms[$n]=$(median_ms "SELECT ovra.summarize_text_aggregate(t, '{\"model\": \"dummy\"}') INTO result FROM rows_in WHERE i <= $n;")
  str_ms[$n]=$(median_ms "SELECT string_agg(t, chr(10)) INTO result FROM rows_in WHERE i <= $n;")
  echo "$n rows: summarize_text_aggregate ${agg_ms[$n]} ms ($(python3 -c "print(round($n / (${agg_ms[$n]} / 1000)))") rows/s)," \
    "string_agg ${str_ms[$n]} ms ($(python3 -c "print(round($n / (${str_ms[$n]} / 1000)))") rows/s)"
done
python3 -c "print('ratio aggregate/string_agg rows/s at 10000 rows: %.2f' % (${str_ms[10000]} / ${agg_ms[10000]}))"
python3 -c "print('linear: time of 100000 rows / (10 x time of 10000 rows): %.2f' % (${agg_ms[100000]} / (10 * ${agg_ms[10000]})))"
python3 -c "print('ratio aggregate/string_agg rows/s at 100000 rows: %.2f' % (${str_ms[100000]} / ${agg_ms[100000]}))"
