-- block: pipeline_options
-- requires: header
-- Step options and vector-index options read as pipeline creation reads them: the stored form as
-- compact JSON text, or the error's message.
CREATE FUNCTION ovra_test.step_options(operation ovra.PipelineStepOperation, options jsonb DEFAULT '{}',
                                       step smallint DEFAULT 1) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_step_options' LANGUAGE C;
CREATE FUNCTION ovra_test.knowledge_base_options(options jsonb, step smallint DEFAULT 1) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_knowledge_base_options' LANGUAGE C STRICT;
CREATE FUNCTION ovra_test.vector_index_options(options jsonb, legacy boolean DEFAULT false) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_vector_index_options' LANGUAGE C STRICT;
-- The model check of KnowledgeBase steps: the provider, or the error raised.
CREATE FUNCTION ovra_test.validate_kb_model(model text, data_format ovra.PipelineDataFormat) RETURNS text
  AS 'MODULE_PATHNAME', 'ovra_test_validate_kb_model' LANGUAGE C STRICT;
-- The library's labels of an enum in its order, each made an SQL value and read back.
CREATE FUNCTION ovra_test.pipeline_enum_labels(type_name text) RETURNS text[]
  AS 'MODULE_PATHNAME', 'ovra_test_pipeline_enum_labels' LANGUAGE C STRICT;
