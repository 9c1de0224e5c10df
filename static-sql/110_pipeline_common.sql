-- block: pipeline_common_sql
-- requires: schema_sql
CREATE DOMAIN ovra.pipeline_name_50 AS TEXT
  CONSTRAINT "Pipeline names can't be longer than 50 characters" CHECK (pg_catalog.length(VALUE) OPERATOR(pg_catalog.<=) 50);
CREATE DOMAIN ovra.background_sync_interval AS interval
  CONSTRAINT "Sync intervals for background workers must be >1s and <2d"
  CHECK (VALUE OPERATOR(pg_catalog.>=) '1 second' AND VALUE OPERATOR(pg_catalog.<=) '2 days');
