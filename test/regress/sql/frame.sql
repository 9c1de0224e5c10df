-- The extension frame as a session sees it: settings, the model layer's host hooks, the CPU pool
-- and I/O runtimes, the egress allow-list, worker names and the crypto provider.
CREATE EXTENSION IF NOT EXISTS ovra_test CASCADE;

-- The eleven settings with their defaults, ranges and who may set them.
SELECT name, setting, vartype, min_val, max_val, context, short_desc
  FROM pg_settings WHERE name LIKE 'ovra.%' OR name = 'torvane.egress_allowlist' ORDER BY name;
-- Every description word for word, as a backend reads it long after the library was loaded (in
-- the postmaster, whose memory its children no longer have): the rows listed are the ones that differ.
SELECT d.name, s.short_desc, s.extra_desc
  FROM (VALUES
    ('ovra.max_threads',
     'Maximum number of CPU threads for local OVRA model inference.',
     'Controls parallelism for internal models (BERT, T5, Llama, CLIP). A value of 0 uses the default (half of available CPUs). Set to a lower value to prevent CPU saturation on shared database servers. Session-local SET applies immediately in that backend; ALTER SYSTEM and postgresql.conf edits apply after pg_reload_conf() (SIGHUP), which propagates to all backends and background workers.'),
    ('ovra.max_io_threads',
     'Maximum number of threads for OVRA async I/O runtimes.',
     'Sizes both the worker pool and the blocking-task pool of the shared async I/O runtimes used for remote model HTTP calls and for volume and object-storage I/O. A value of 0 falls back to ASYNC_WORKER_THREADS when set, else to the CPU count (the runtime''s default worker count). Session-local SET applies immediately in that backend; ALTER SYSTEM and postgresql.conf edits apply after pg_reload_conf() (SIGHUP), which propagates to all backends and background workers.'),
    ('ovra.pipeline_error_warnings',
     'Emit per-error WARNING messages to the PostgreSQL log.',
     'When enabled (default), each error logged to a pipeline''s error log table also emits a WARNING to the PostgreSQL log. Errors are always persisted to the error log table regardless of this setting.'),
    ('ovra.bgworker_idle_wait_ms',
     'Maximum idle wait, in milliseconds, between OVRA background-worker loop iterations.',
     'When set above 0, caps each OVRA background-worker idle wait at this value (production defaults: pipeline 30 s, dispatcher 30 s, metrics collector 15 s, per-database dispatcher 120 s). Default 0 leaves the production waits unchanged. Useful for regression tests that block on worker wake-ups.'),
    ('ovra.enable_background_metrics_collector',
     'Enable the OVRA background metrics-collector worker.',
     'When off (default), the metrics-collector background worker is not started, so ovra.pipeline_metrics_collection is not refreshed. postgresql.conf/ALTER SYSTEM sets the instance-wide default; ALTER DATABASE <db> SET overrides it per database (applied on the next dispatcher poll).'),
    ('ovra.egress_allowlist',
     'OVRA-only egress allowlist (overrides torvane.egress_allowlist when set).',
     'Comma-separated hostnames or CIDR ranges. Leading dot allows subdomains. Empty or unset falls back to torvane.egress_allowlist; both unset = no check.'),
    ('torvane.egress_allowlist',
     'Shared Torvane extension egress allowlist (default for OVRA, dravo, and other Torvane extensions).',
     'Comma-separated hostnames or CIDR ranges. Each Torvane extension reads this GUC unless its per-extension allowlist (e.g. ovra.egress_allowlist) is set.'),
    ('ovra.download_log_level',
     'Level of OVRA''s routine model download and loading messages (model-hub download start, completion and heartbeat, and the adapters'' ''loading model from ...'' lines).',
     'Valid values: ''notice'' (default, sent to client), ''log'' (server log only — used by pg_regress to keep expected output stable across cold vs warm caches), ''off'' (suppressed). Warnings are unaffected.'),
    ('ovra.download_max_attempts',
     'Maximum total HF download attempts per file (initial + retries).',
     'Default 30. The real bailout gate is the consecutive zero-progress counter inside the downloader, so this is just a safety ceiling against pathological loops. Lower (e.g. 3-5) for fail-fast in CI / scripted batch jobs; raise toward 100+ only for very large files on lossy links. Range: [1, 500].'),
    ('ovra.enable_llamacpp_logs',
     'Enable llama.cpp''s native logs in the server log.',
     'When off (default), llama.cpp''s own progress/diagnostic output is suppressed to avoid flooding the cluster log with hundreds of lines per request. When on, that output is written to stderr (the server log). Read once during extension initialization; changing it after the extension is loaded in a process requires a restart to take effect.'),
    ('ovra.sandbox_memory_limit',
     'Address-space limit of the process that parses outside files.',
     'PDF documents, images and GGUF model files are parsed by a process of their own (ovra-sandbox), started for each call or batch with this much address space; a GGUF probe adds the file''s size, which it maps. A process that goes over it fails the call with ''exceeded its memory limit''.')
  ) AS d(name, short_desc, extra_desc)
  LEFT JOIN pg_settings s ON s.name = d.name
 WHERE s.short_desc IS DISTINCT FROM d.short_desc OR s.extra_desc IS DISTINCT FROM d.extra_desc;
SHOW ovra.max_threads;
SHOW ovra.max_io_threads;
SHOW ovra.pipeline_error_warnings;
SHOW ovra.bgworker_idle_wait_ms;
SHOW ovra.enable_background_metrics_collector;
SHOW ovra.egress_allowlist;
SHOW torvane.egress_allowlist;
SHOW ovra.download_log_level;
SHOW ovra.download_max_attempts;
SHOW ovra.enable_llamacpp_logs;
SHOW ovra.sandbox_memory_limit;

-- Range and unit checks are the server's.
SET ovra.download_max_attempts = 0;
SET ovra.download_max_attempts = 501;
SET ovra.bgworker_idle_wait_ms = '5s';
SET ovra.max_threads = 1025;
SET ovra.sandbox_memory_limit = '32MB';

-- Any user may lower the download ceiling; the thread budgets need a superuser.
CREATE ROLE frame_user;
GRANT USAGE ON SCHEMA ovra_test TO frame_user;
SET ROLE frame_user;
SET ovra.download_max_attempts = 3;
SELECT ovra_test.max_attempts();
SET ovra.download_log_level = 'log';
SET ovra.max_threads = 2;
SET ovra.egress_allowlist = 'example.com';
RESET ROLE;
RESET ovra.download_max_attempts;
RESET ovra.download_log_level;
SELECT ovra_test.max_attempts();
REVOKE USAGE ON SCHEMA ovra_test FROM frame_user;
DROP ROLE frame_user;

-- ovra.download_log_level routes the model layer's notices and warnings alike: 'notice' (also
-- unset, empty and unknown) to NOTICE and WARNING, 'log' to LOG, 'off' nowhere.
SET client_min_messages = log;
SELECT ovra_test.model_notice('notice, level unset'), ovra_test.model_warning('warning, level unset');
SET ovra.download_log_level = ' LOG ';
SELECT ovra_test.model_notice('notice, level '' LOG '''), ovra_test.model_warning('warning, level '' LOG ''');
SET ovra.download_log_level = 'OFF';
SELECT ovra_test.model_notice('notice, level OFF'), ovra_test.model_warning('warning, level OFF');
SET ovra.download_log_level = 'verbose';
SELECT ovra_test.model_notice('notice, level verbose'), ovra_test.model_warning('warning, level verbose');
SET ovra.download_log_level = '';
SELECT ovra_test.model_notice('notice, level empty'), ovra_test.model_warning('warning, level empty');
RESET ovra.download_log_level;
RESET client_min_messages;

-- Messages sent from a pool thread reach the client from the backend, in order, when the call returns.
SELECT ovra_test.pool_messages(2);

-- The CPU pool takes the budget of ovra.max_threads; a change is logged in the backend.
SET client_min_messages = log;
SET ovra.max_threads = 3;
SET ovra.max_io_threads = 2;
RESET client_min_messages;
SELECT ovra_test.thread_limits();
SELECT ovra_test.pool_size();
SELECT ovra_test.thread_names();
SET ovra.max_threads = 2;
SELECT ovra_test.pool_size();
SELECT ovra_test.thread_names();
-- A CPU budget of 0 is the default (half the CPUs) for the pool, llama.cpp and BLAS alike; an I/O
-- budget of 0 leaves the count to the runtimes' fallback.
SET ovra.max_threads = 0;
SET ovra.max_io_threads = 0;
SELECT ovra_test.thread_limits() ~ '^cpu=([1-9][0-9]*) llamacpp=\1 blas=\1 io=[1-9]' AS zero_is_the_default,
       ovra_test.pool_size() = substring(ovra_test.thread_limits() FROM 'cpu=(\d+)')::int AS pool_resized;
RESET ovra.max_threads;
RESET ovra.max_io_threads;

-- An exception on a pool thread is raised again in the backend, as an internal error.
SELECT * FROM ovra_test.error_fields($$SELECT ovra_test.pool_throw('tokenizer failed on a pool thread')$$);
SELECT ovra_test.pool_throw('tokenizer failed on a pool thread');
SELECT ovra_test.pool_size() > 0 AS pool_still_usable;

-- A wait on an I/O runtime ends when the statement is cancelled: the task is told to stop, and the
-- server raises the cancel once the task has returned.
SELECT ovra_test.is_canceled();
SET statement_timeout = '200ms';
SELECT ovra_test.io_block_on(60);
RESET statement_timeout;
SELECT ovra_test.io_block_on(0);
SELECT ovra_test.thread_names() LIKE '%ovra-io-model%' AS io_threads_named;

-- Egress: no list means no check; ovra.egress_allowlist wins over torvane.egress_allowlist when not
-- blank; a list without a usable item admits nothing; the list follows SET, RESET and rollbacks.
SELECT ovra_test.egress_check('https://anything.example/v1');
SET torvane.egress_allowlist = 'shared.example, 10.0.0.0/8';
SELECT ovra_test.egress_check('https://shared.example/'), ovra_test.egress_check('http://10.1.2.3:8080/'),
       ovra_test.egress_check('https://other.example/');
SET ovra.egress_allowlist = '.Models.Example';
SELECT ovra_test.egress_check('https://api.models.example/'), ovra_test.egress_check('https://shared.example/');
SET ovra.egress_allowlist = '   ';
SELECT ovra_test.egress_check('https://shared.example/'), ovra_test.egress_check('https://api.models.example/');
BEGIN;
SET LOCAL ovra.egress_allowlist = 'inside.example';
SELECT ovra_test.egress_check('https://inside.example/'), ovra_test.egress_check('https://shared.example/');
ROLLBACK;
SELECT ovra_test.egress_check('https://inside.example/'), ovra_test.egress_check('https://shared.example/');
BEGIN;
SET ovra.egress_allowlist = 'inside.example';
SELECT ovra_test.egress_check('https://inside.example/');
SAVEPOINT s;
SET ovra.egress_allowlist = 'deeper.example';
ROLLBACK TO SAVEPOINT s;
SELECT ovra_test.egress_check('https://deeper.example/');
ROLLBACK;
SELECT ovra_test.egress_check('https://inside.example/');
SET ovra.egress_allowlist = ',';
SELECT ovra_test.egress_check('https://shared.example/'), ovra_test.egress_check('http://10.1.2.3/');
RESET ovra.egress_allowlist;
RESET torvane.egress_allowlist;
SELECT ovra_test.egress_check('https://other.example/');

-- Worker names: "ovra " and the stem, bytes outside printable ASCII written \xNN; a longer name keeps
-- its last 95 bytes, from a character start.
SELECT ovra_test.worker_name('root bgworker');
SELECT length(ovra_test.worker_name(repeat('d', 90))) AS bytes;
SELECT ovra_test.worker_name('bgworker ' || repeat('p', 80) || '(7) db_oid(16384)');
SELECT ovra_test.worker_name('é' || repeat('b', 94));
SELECT ovra_test.worker_name('bgworker données(3) db_oid(16384)');

-- The crypto provider: FIPS in the extension's own context; the server's own md5() is untouched.
SELECT md5('a');
SELECT ovra_test.fips_sha256('abc');
SELECT ovra_test.install_provider_again();
