-- block: header
\echo Use "CREATE EXTENSION ovra" to load this file. \quit
