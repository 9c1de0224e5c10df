-- block: pipeline_kb
-- requires: header
-- Destinations: a destination text resolved ({"schema", "kind", "name"}) and the check of a new
-- table destination ('ok'), or the error raised.
CREATE FUNCTION ovra_test.parse_destination(destination text, source_schema text, pipeline_name text,
                                            allow_knowledge_base_table boolean DEFAULT false) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_parse_destination' LANGUAGE C;
CREATE FUNCTION ovra_test.validate_table_destination(schema_name text, table_name text,
                                                     allow_knowledge_base_table boolean DEFAULT false) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_validate_table_destination' LANGUAGE C STRICT;
-- The knowledge-base registry operations of pipelines.
CREATE FUNCTION ovra_test.kb_find(schema_name text, table_name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_kb_find' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.kb_register_new(schema_name text, table_name text, model_name text,
                                          distance_operator ovra.DistanceOperator, vector_index jsonb,
                                          pipeline_id int) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_kb_register_new' LANGUAGE C;
CREATE FUNCTION ovra_test.kb_attach(kb_id int, pipeline_id int) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_kb_attach' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.kb_resolve_from_kb(options jsonb, schema_name text, table_name text) RETURNS jsonb
  AS 'MODULE_PATHNAME', 'ovra_test_kb_resolve_from_kb' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.kb_cleanup(pipeline_id int, pipeline_name text) RETURNS boolean
  AS 'MODULE_PATHNAME', 'ovra_test_kb_cleanup' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.kb_distance_operator(pipeline_id int) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_kb_distance_operator' LANGUAGE C STRICT;
-- The named pipeline's knowledge base registered with the final step's options: true when this
-- call registered a new one.
CREATE FUNCTION ovra_test.register_knowledge_base(pipeline_name text, options jsonb,
                                                  operation ovra.PipelineStepOperation DEFAULT 'KnowledgeBase')
  RETURNS boolean AS 'MODULE_PATHNAME', 'ovra_test_register_knowledge_base' LANGUAGE C STRICT;
-- The vector index of a knowledge base's table, and the declared width of a vector column.
CREATE FUNCTION ovra_test.ensure_vector_index(pipeline_id int, schema_name text, table_name text, column_name text,
                                              distance_operator ovra.DistanceOperator) RETURNS void
  AS 'MODULE_PATHNAME', 'ovra_test_ensure_vector_index' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.vector_column_dimensions(schema_name text, table_name text, column_name text) RETURNS int
  AS 'MODULE_PATHNAME', 'ovra_test_vector_column_dimensions' LANGUAGE C STRICT;
