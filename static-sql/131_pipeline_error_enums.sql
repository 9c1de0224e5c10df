-- block: pipeline_error_enums
-- requires: schema_sql
-- How a logged pipeline error blocks: one item (Record*) or the whole pipeline (Pipeline*).
CREATE TYPE ovra.ErrorBlocking AS ENUM ('RecordTemporary', 'RecordPermanent', 'PipelineTemporary', 'PipelinePermanent');
