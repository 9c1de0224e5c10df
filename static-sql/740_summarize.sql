-- block: summarize
-- requires: schema_sql
-- Summarization by a registered language model: the function, and the aggregate that gathers a
-- group's texts and summarizes them once. Both resolve the model on the caller's search_path, as
-- the other model functions do, so they keep it.

-- Strict: a NULL text or NULL options give NULL.
CREATE FUNCTION ovra.summarize_text(input text, options json DEFAULT '{}') RETURNS text
LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'summarize_text';

-- The aggregate's transition value: JSON as text, one CBOR item when stored or sent.
CREATE TYPE ovra.SummarizeTextAggregateState;

-- Not strict: a NULL text gives NULL; text that does not read is refused.
CREATE FUNCTION ovra.summarizetextaggregatestate_in("input" cstring) RETURNS ovra.SummarizeTextAggregateState
LANGUAGE c IMMUTABLE PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'summarizetextaggregatestate_in_wrapper';

CREATE FUNCTION ovra.summarizetextaggregatestate_out("input" ovra.SummarizeTextAggregateState) RETURNS cstring
LANGUAGE c IMMUTABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'summarizetextaggregatestate_out_wrapper';

CREATE FUNCTION ovra.summarizetextaggregatestate_recv("internal" internal) RETURNS ovra.SummarizeTextAggregateState
LANGUAGE c IMMUTABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'summarizetextaggregatestate_recv_wrapper';

CREATE FUNCTION ovra.summarizetextaggregatestate_send("input" ovra.SummarizeTextAggregateState) RETURNS bytea
LANGUAGE c IMMUTABLE STRICT PARALLEL SAFE SET search_path = pg_catalog, pg_temp
AS 'MODULE_PATHNAME', 'summarizetextaggregatestate_send_wrapper';

CREATE TYPE ovra.SummarizeTextAggregateState (
  INPUT = ovra.summarizetextaggregatestate_in,
  OUTPUT = ovra.summarizetextaggregatestate_out,
  RECEIVE = ovra.summarizetextaggregatestate_recv,
  SEND = ovra.summarizetextaggregatestate_send,
  INTERNALLENGTH = VARIABLE,
  STORAGE = extended
);

-- Strict, with a non-NULL initial state: the server skips a row whose input or options are NULL.
CREATE FUNCTION ovra.summ_txt_agg_summ_txt_agg_state(
  "this" ovra.SummarizeTextAggregateState, "input" text, "options" json
) RETURNS ovra.SummarizeTextAggregateState
LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'summ_txt_agg_summ_txt_agg_state_wrapper';

CREATE FUNCTION ovra.summ_txt_agg_summ_txt_agg_finalize("this" ovra.SummarizeTextAggregateState) RETURNS text
LANGUAGE c STRICT AS 'MODULE_PATHNAME', 'summ_txt_agg_summ_txt_agg_finalize_wrapper';

CREATE AGGREGATE ovra.summarize_text_aggregate("input" text, "options" json) (
  SFUNC = ovra.summ_txt_agg_summ_txt_agg_state,
  STYPE = ovra.SummarizeTextAggregateState,
  FINALFUNC = ovra.summ_txt_agg_summ_txt_agg_finalize,
  INITCOND = '{ "accumulated_text": "", "row_count": 0 }'
);
