-- A stand-in for the replication product: the catalogue views, functions and roles the extension
-- relies on, backed by tables that tests can set, and a log of every call made to it.
\echo Use "CREATE EXTENSION brivo" to load this file. \quit

DO $$
BEGIN
  CREATE ROLE brivo_application;
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;
DO $$
BEGIN
  CREATE ROLE brivo_read_all_stats;
EXCEPTION WHEN duplicate_object THEN NULL;
END $$;

CREATE TABLE brivo.node (node_name text, node_group_name text, node_group_id bigint);
CREATE TABLE brivo.routing (node_group_name text, write_lead text);
CREATE TABLE brivo.sequence_kind (seq regclass PRIMARY KEY, seqkind text NOT NULL);
CREATE TABLE brivo.table_set (tbl regclass PRIMARY KEY, set_name text NOT NULL);
CREATE TABLE brivo.call_log (id serial PRIMARY KEY, fn text NOT NULL, args text NOT NULL);

CREATE VIEW brivo.local_node_summary AS SELECT node_name, node_group_name, node_group_id FROM brivo.node;
CREATE VIEW brivo.node_group_routing_summary AS SELECT node_group_name, write_lead FROM brivo.routing;
CREATE VIEW brivo.sequences AS
  SELECT n.nspname::text AS nspname, c.relname::text AS relname, coalesce(k.seqkind, 'local') AS seqkind
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN brivo.sequence_kind k ON k.seq = c.oid
  WHERE c.relkind = 'S';
CREATE VIEW brivo.tables AS
  SELECT n.nspname::text AS nspname, c.relname::text AS relname, s.set_name
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN brivo.table_set s ON s.tbl = c.oid
  WHERE c.relkind IN ('r', 'p');

CREATE FUNCTION brivo.alter_sequence_set_kind(seq regclass, kind text, start bigint) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO brivo.call_log (fn, args) VALUES ('alter_sequence_set_kind', format('%s, %s, %s', seq, kind, start));
  -- As the product: setting a kind is not idempotent.
  IF EXISTS (SELECT 1 FROM brivo.sequence_kind WHERE sequence_kind.seq = alter_sequence_set_kind.seq AND seqkind = kind) THEN
    RAISE EXCEPTION 'sequence % is already of kind %', seq, kind;
  END IF;
  INSERT INTO brivo.sequence_kind VALUES (seq, kind)
    ON CONFLICT ON CONSTRAINT sequence_kind_pkey DO UPDATE SET seqkind = EXCLUDED.seqkind;
END $$;

CREATE FUNCTION brivo.replication_set_add_table(tbl regclass) RETURNS boolean
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO brivo.call_log (fn, args) VALUES ('replication_set_add_table', tbl::text);
  -- As the product: a table already in a set is refused.
  INSERT INTO brivo.table_set VALUES (tbl, 'default');
  RETURN true;
EXCEPTION WHEN unique_violation THEN
  RAISE EXCEPTION 'table % is already in a replication set', tbl;
END $$;

-- The product's roles: applications may use the schema, and the stats role reads the node and
-- routing summaries (what ovra's checks read on behalf of members of ovra_users).
GRANT USAGE ON SCHEMA brivo TO brivo_application, brivo_read_all_stats;
GRANT SELECT ON brivo.local_node_summary, brivo.node_group_routing_summary TO brivo_read_all_stats;
