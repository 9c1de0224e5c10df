-- block: header
-- Entry points of the test build, for the project's own tests only.
\echo Use "CREATE EXTENSION ovra_test" to load this file. \quit
