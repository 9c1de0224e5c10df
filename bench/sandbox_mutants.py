#!/usr/bin/env python3
"""The mutant run behind bench/sandbox_mutants.sh: seeds from the fixture scripts, mutants by byte
flips, truncations, insertions and repeated spans from a fixed seed, each fed to its SQL function in
one long session of a member of ovra_users. Prints a line per kind and the verdict last."""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD, COUNT = sys.argv[1], int(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "test", "peers")
BIN = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
LIMIT_KB = 1024 * 1024  # ovra.sandbox_memory_limit's default
# OVRA_MUTANT_KINDS: a comma-separated subset of the kinds, to run them apart (all by default).
ALL_KINDS = ["pdf", "png", "jpeg", "tiff", "gguf", "header", "config"]
KINDS = [k for k in os.environ.get("OVRA_MUTANT_KINDS", ",".join(ALL_KINDS)).split(",") if k in ALL_KINDS]
rng = random.Random(20261219)


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def mutate(data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        if not b:
            b += bytes(rng.randrange(256) for _ in range(8))
        elif op < 0.55:
            for _ in range(rng.randint(1, 8)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif op < 0.7:
            del b[rng.randrange(len(b)):]
        elif op < 0.85:
            at = rng.randrange(len(b))
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        else:
            at = rng.randrange(len(b))
            span = b[at:at + rng.randint(1, 64)]
            b[at:at] = span * rng.randint(2, 50)
    return bytes(b)


def mutate_number_text(text):
    """config.json: numbers replaced by hostile ones, keys kept."""
    hostile = ["-1", "0", "1e308", "-1e-12", "4294967296", "9223372036854775807", "1e-45", "65536", "3.5"]
    return re.sub(r"(?<=: )-?\d+(\.\d+)?([eE][-+]?\d+)?", lambda m: rng.choice(hostile) if rng.random() < 0.3 else m.group(0), text)


def main():
    tmp = tempfile.mkdtemp()
    os.chmod(tmp, 0o777)
    fixtures = os.path.join(tmp, "fixtures")
    subprocess.run([sys.executable, os.path.join(PEERS, "pdf_fixtures.py"), fixtures], check=True)
    subprocess.run([sys.executable, os.path.join(PEERS, "hostile_fixtures.py"), fixtures], check=True)
    local = cache_value("OVRA_LOCAL_FIXTURES")
    if not local or not os.path.isdir(os.path.join(local, "hub")):
        subprocess.run([sys.executable, os.path.join(PEERS, "local_fixtures.py"), local], check=True,
                       env=dict(os.environ, HF_HUB_OFFLINE="1", PYTHONHASHSEED="0"))
    ref = os.path.join(local, "reference")
    hub_src = os.path.join(local, "hub")

    # The hub of model mutants: a repository per mutant, laid out as the fixture hub serves them.
    hub = os.path.join(tmp, "hub")
    os.makedirs(hub)
    os.symlink(os.path.join(hub_src, "ovra-fixtures"), os.path.join(hub, "ovra-fixtures"))  # the CLIP model
    models = []  # (provider, repo, options)
    gguf_seed = open(os.path.join(hub_src, "ovra-gguf", "llama-tiny", "main", "llama-tiny.gguf"), "rb").read()
    bert_dir = os.path.join(hub_src, "ovra-fixtures", "bert-tiny", "main")
    bert_weights = open(os.path.join(bert_dir, "model.safetensors"), "rb").read()
    header_len = int.from_bytes(bert_weights[:8], "little")
    bert_config = open(os.path.join(bert_dir, "config.json")).read()
    for i in range(COUNT if "gguf" in KINDS else 0):
        d = os.path.join(hub, "m", f"gguf-{i}", "main")
        os.makedirs(d)
        open(os.path.join(d, "m.gguf"), "wb").write(mutate(gguf_seed[:65536]) + gguf_seed[65536:])
        models.append(("llamacpp_embeddings", f"m/gguf-{i}", {"model_file": "m.gguf"}))
    for kind in [k for k in ("header", "config") if k in KINDS]:
        for i in range(COUNT):
            d = os.path.join(hub, "m", f"{kind}-{i}", "main")
            shutil.copytree(bert_dir, d, copy_function=os.link)  # links: only the damaged file is new
            os.remove(os.path.join(d, "model.safetensors" if kind == "header" else "config.json"))
            if kind == "header":
                header = mutate(bert_weights[8:8 + header_len])
                open(os.path.join(d, "model.safetensors"), "wb").write(
                    len(header).to_bytes(8, "little") + header + bert_weights[8 + header_len:])
            else:
                open(os.path.join(d, "config.json"), "w").write(mutate_number_text(bert_config))
            models.append(("bert_local", f"m/{kind}-{i}", {}))

    # The cluster.
    data = os.path.join(tmp, "data")
    run_pg = lambda *a, **k: subprocess.run(["runuser", "-u", "postgres", "--", *a], check=True, **k)
    run_pg(os.path.join(BIN, "initdb"), "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8", "-D", data,
           stdout=subprocess.DEVNULL)
    with open(os.path.join(data, "postgresql.conf"), "a") as f:
        f.write(f"listen_addresses = ''\nunix_socket_directories = '{tmp}'\nshared_preload_libraries = 'ovra'\n"
                "ovra.egress_allowlist = '127.0.0.1'\nlog_min_messages = warning\n")
    hub_proc = subprocess.Popen([os.path.join(BUILD, "model", "ovra_fixture_hub_server"), hub],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = hub_proc.stdout.readline().strip()
    env = dict(os.environ, HF_ENDPOINT=f"http://127.0.0.1:{port}")
    log = os.path.join(tmp, "server.log")
    started = subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(BIN, "pg_ctl"), "-D", data, "-l", log, "-w",
                              "start"], env=env, stdout=subprocess.DEVNULL)
    if started.returncode:
        sys.exit("the server did not start:\n" + open(log, errors="replace").read()[-2000:])
    try:
        psql = lambda sql: subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(BIN, "psql"), "-X", "-q",
                                           "-h", tmp, "-d", "postgres", "-tA", "-c", sql],
                                          capture_output=True, text=True)
        setup = psql("CREATE EXTENSION ovra CASCADE; CREATE ROLE member IN ROLE ovra_users, pg_read_server_files; "
                     "GRANT CREATE ON SCHEMA public TO member; GRANT EXECUTE ON FUNCTION pg_read_binary_file(text) TO member; "
                     "GRANT EXECUTE ON FUNCTION pg_read_file(text) TO member")
        if setup.returncode:
            sys.exit(setup.stderr)
        clip = json.dumps({"model": "ovra-fixtures/clip-vit-b32", "revision": "main"})
        checkpointer = psql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'").stdout.strip()

        # One session feeds every mutant, so that its peak memory shows what the backend kept.
        session = subprocess.Popen(["runuser", "-u", "postgres", "--", os.path.join(BIN, "psql"), "-X", "-q", "-h",
                                    tmp, "-d", "postgres", "-tA", "-v", "ON_ERROR_STOP=0"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        peak_sql = "SELECT 'peak ' || (regexp_match(pg_read_file('/proc/self/status'), 'VmHWM:\\s+(\\d+)'))[1] || ' kB';"
        script = ["SET ROLE member;", "SELECT 'pid', pg_backend_pid();",
                  f"SELECT array_length(ovra.encode_image('clip', pg_read_binary_file('{ref}/clip_b32.jpg')), 1);",
                  peak_sql]
        mutants = os.path.join(tmp, "mutants")
        os.makedirs(mutants)
        os.chmod(mutants, 0o755)
        seeds = {
            "pdf": [os.path.join(fixtures, n) for n in ("sentences.pdf", "form.pdf", "letter.pdf", "broken_page.pdf",
                                                        "type3_self.pdf", "no_pages.pdf")],
            "png": [os.path.join(ref, "clip_b32_rgba.png"), os.path.join(ref, "clip_b32_grey16.png")],
            "jpeg": [os.path.join(ref, "clip_b32.jpg")],
            "tiff": [os.path.join(fixtures, "huge.tiff")],
        }
        counts = {}
        for kind, files in seeds.items():
            if kind not in KINDS:
                continue
            blobs = [open(p, "rb").read() for p in files if os.path.exists(p)]
            for i in range(COUNT):
                path = os.path.join(mutants, f"{kind}-{i}")
                open(path, "wb").write(mutate(rng.choice(blobs)))
                q = path.replace("'", "''")
                if kind == "pdf":
                    script.append(f"SELECT count(*) FROM ovra.parse_pdf(pg_read_binary_file('{q}'));")
                    script.append(f"SELECT count(*) FROM ovra.pdf_to_image(pg_read_binary_file('{q}'), '{{\"dpi\": 20}}');")
                    counts["parse_pdf"] = counts.get("parse_pdf", 0) + 1
                    counts["pdf_to_image"] = counts.get("pdf_to_image", 0) + 1
                else:
                    script.append(f"SELECT array_length(ovra.encode_image('clip', pg_read_binary_file('{q}')), 1);")
                    counts[f"encode_image {kind}"] = counts.get(f"encode_image {kind}", 0) + 1
        for n, (provider, repo, extra) in enumerate(models):
            options = json.dumps({"model": repo, "revision": "main", **extra}).replace("'", "''")
            script.append(f"SELECT ovra.create_model('m{n}', '{provider}', '{options}');")
            key = "gguf" if provider.startswith("llamacpp") else repo.split("/")[1].split("-")[0]
            counts[key] = counts.get(key, 0) + 1
        script.append(peak_sql)
        script.append("SELECT 'done';")
        psql(f"SELECT ovra.create_model('clip', 'clip_local', '{clip}'); GRANT ALL ON ovra.models TO member")
        started = time.time()
        out, _ = session.communicate("\n".join(script) + "\n")
        pid = re.search(r"^pid\|(\d+)$", out, re.M)
        errors = len(re.findall(r"ERROR:", out))
        for k, v in counts.items():
            print(f"{k}: {v} mutants")
        # The kinds of error seen, by their first words, most frequent first.
        kinds = {}
        for m in re.findall(r"ERROR:  (.*)", out):
            key = re.sub(r"[\"'/].*", "", m)[:90]
            kinds[key] = kinds.get(key, 0) + 1
        for key, n in sorted(kinds.items(), key=lambda kv: -kv[1])[:25]:
            print(f"  {n:6d}  {key}")
        print(f"{errors} error values in {time.time() - started:.0f} s")
    finally:
        server_log = open(log, errors="replace").read()
        now = psql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'").stdout.strip()
        # A server that does not stop in time is stopped at once: its log is what is judged.
        stopped = subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(BIN, "pg_ctl"), "-D", data, "-m", "fast",
                                  "-w", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if stopped.returncode:
            subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(BIN, "pg_ctl"), "-D", data, "-m",
                            "immediate", "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hub_proc.stdin.close()
        hub_proc.wait()
    peaks = [int(m) for m in re.findall(r"peak (\d+) kB", out)]
    crashes = server_log.count("terminated by signal")
    print(f"'terminated by signal' lines: {crashes}; checkpointer {'kept' if now == checkpointer else 'restarted'}")
    grown = len(peaks) == 2 and peaks[1] <= peaks[0] + LIMIT_KB
    if len(peaks) == 2:
        print(f"backend peak: {peaks[0]} kB with the models loaded, {peaks[1]} kB after every mutant")
    shutil.rmtree(tmp, ignore_errors=True)
    ok = crashes == 0 and now == checkpointer and "done" in out and grown
    print("verdict:", "no crash" if ok else "FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
