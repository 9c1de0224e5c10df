-- block: pipeline_common_sql
-- requires: schema_sql
CREATE DOMAIN ovra.pipeline_name_50 AS TEXT
  CONSTRAINT "Pipeline names can't be longer than 50 characters" CHECK (length(VALUE) <= 50);
CREATE DOMAIN ovra.background_sync_interval AS interval
  CONSTRAINT "Sync intervals for background workers must be >1s and <2d"
  CHECK (VALUE >= '1 second' AND VALUE <= '2 days');
