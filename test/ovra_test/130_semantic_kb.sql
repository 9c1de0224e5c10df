-- block: semantic_kb
-- requires: header
-- One batch of a semantic knowledge base's background runnable in the caller's transaction:
-- 'Continue' or 'Done', or the batch's error raised.
CREATE FUNCTION ovra_test.run_semantic_kb_batch(kb text, model text) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_run_semantic_kb_batch' LANGUAGE C STRICT;
-- The end of a pass of the same runnable.
CREATE FUNCTION ovra_test.finalize_semantic_kb(kb text, model text) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_finalize_semantic_kb' LANGUAGE C STRICT;
