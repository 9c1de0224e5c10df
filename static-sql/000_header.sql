-- block: header
-- The script runs as a superuser with `ovra` and the schemas of required extensions (usually
-- `public`, where other roles may be able to create objects) on its search_path. Statements outside
-- functions with a pinned search_path, and functions that keep their caller's search_path, name
-- every operator and function with its schema (`OPERATOR(pg_catalog.=)`, `pg_catalog.format`): an
-- unqualified one may resolve to an object planted in `public` and run with the installer's rights.
\echo Use "CREATE EXTENSION ovra" to load this file. \quit
