-- block: schema_sql
-- requires: UTF_8_check
CREATE SCHEMA ovra_internal;
