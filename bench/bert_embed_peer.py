"""A random BERT of MiniLM's shape (6 layers, 384 hidden, 12 heads, 1536 intermediate, 30522 words)
and a WordPiece tokenizer over its vocabulary, written as safetensors for bert_local and, by
llama.cpp's own converter, as an F32 GGUF with the same tensors and vocabulary. Embeddings per
second from texts to normalised mean-pooled vectors: ours (argv[1]) against llama-server and, as a
second figure, BertModel under torch.inference_mode(), all with the same thread count.

llama-server runs as its users run an embedding server: `--embeddings --pooling mean`, `-t`/`-tb`
the thread budget, one slot per text of the batch (`-np`) with room for each text in the context
and in one micro-batch (`-c`, `-b`, `-ub`), so that a batch is one decode; the batch's texts go in
one /v1/embeddings request (its array input), which the server spreads over its slots at once. It
answers L2-normalised vectors, as ours are. The vectors of both engines are compared (cosine) before
anything is timed."""
import json
import os
import random
import runpy
import subprocess
import sys
import time
import urllib.request

# OpenBLAS gets the thread budget in every process (see bench/llama_generate_peer.py): torch's
# generic BLAS is OpenBLAS here, and so is the BLAS module of Debian's llama.cpp, which does not size
# it from -t; ours sizes it from the budget as the extension's thread setting does.
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[3]
import numpy as np  # noqa: E402
import torch  # noqa: E402
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors  # noqa: E402
from transformers import BertConfig, BertModel  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test", "peers"))
from llama_server import serve  # noqa: E402

BENCH, OUT, THREADS = sys.argv[1], sys.argv[2], int(sys.argv[3])
CONVERTER = "/usr/share/doc/llama.cpp-tools/scripts/convert_hf_to_gguf.py"
os.makedirs(OUT, exist_ok=True)

specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
vocab = {t: i for i, t in enumerate(specials + [f"w{i}" for i in range(30522 - len(specials))])}
tok = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]"))
tok.normalizer = normalizers.BertNormalizer(lowercase=True)
tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
tok.enable_truncation(512)
tok.add_special_tokens(specials)  # already in the vocabulary: their ids stay 0 to 4
tok.save(os.path.join(OUT, "tokenizer.json"))
# The converter finds the special tokens' ids through the tokenizer's configuration; without it
# llama.cpp falls back to bert-base's ids (101 and 102) for [CLS] and [SEP].
with open(os.path.join(OUT, "tokenizer_config.json"), "w") as f:
    json.dump({"tokenizer_class": "BertTokenizer", "do_lower_case": True, "pad_token": "[PAD]", "unk_token": "[UNK]",
               "cls_token": "[CLS]", "sep_token": "[SEP]", "mask_token": "[MASK]"}, f)

torch.manual_seed(0)
model = BertModel(BertConfig(vocab_size=30522, hidden_size=384, num_hidden_layers=6, num_attention_heads=12,
                             intermediate_size=1536), add_pooling_layer=False).eval()
model.save_pretrained(OUT, safe_serialization=True)


def convert_to_gguf(model_dir, out_file):
    """llama.cpp's converter, in this process. It names a tokenizer's pre-tokenizer by hashing how it
    splits a probe text and knows only published models; the random vocabulary is WordPiece, which
    llama.cpp tokenizes by its own rules whatever that name says, so the name is given as "default"."""
    sys.path.insert(1, "/usr/share/llama.cpp/llama.cpp-tools")
    import conversion.base as base
    base.TextModel.get_vocab_base_pre = lambda self, tokenizer: "default"
    argv = sys.argv
    sys.argv = [CONVERTER, model_dir, "--outtype", "f32", "--outfile", out_file]
    try:
        runpy.run_path(CONVERTER, run_name="__main__")
    finally:
        sys.argv = argv


gguf_file = os.path.join(OUT, "bert.gguf")
convert_to_gguf(OUT, gguf_file)

rng = random.Random(0)
texts = [" ".join(f"w{rng.randrange(30000)}" for _ in range(62)) for _ in range(256)]
with open(os.path.join(OUT, "texts.json"), "w") as f:
    json.dump(texts, f)

torch.set_num_threads(THREADS)
padded = Tokenizer.from_file(os.path.join(OUT, "tokenizer.json"))
padded.enable_padding()


def torch_embed(batch):
    enc = padded.encode_batch(batch)
    ids = torch.tensor([e.ids for e in enc])
    mask = torch.tensor([e.attention_mask for e in enc])
    with torch.inference_mode():
        hidden = model(input_ids=ids, attention_mask=mask, token_type_ids=torch.zeros_like(ids)).last_hidden_state
        weights = mask.unsqueeze(-1).to(hidden.dtype)
        mean = (hidden * weights).sum(dim=1) / weights.sum(dim=1).clamp(min=1e-9)
        return torch.nn.functional.normalize(mean, dim=1)


def ours(size, rounds, vectors_file=None):
    args = [BENCH, OUT, os.path.join(OUT, "texts.json"), str(size), str(rounds), str(THREADS)]
    out = subprocess.run(args + ([vectors_file] if vectors_file else []), check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]) / float(out[1])


def server_embed(base, batch):
    req = urllib.request.Request(base + "/v1/embeddings", json.dumps({"input": batch}).encode(),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        data = sorted(json.load(r)["data"], key=lambda d: d["index"])
    return np.array([d["embedding"] for d in data], dtype=np.float64)


SLOT_TOKENS = 128  # each text is 64 tokens with [CLS] and [SEP]
results = []
for size, rounds in ((32, 8), (256, 2)):
    batch = texts[:size]
    vectors_file = os.path.join(OUT, f"ours-{size}.json")
    ours_rate = ours(size, rounds, vectors_file)
    n_ctx = size * SLOT_TOKENS
    args = ["-m", gguf_file, "--embeddings", "--pooling", "mean", "-t", str(THREADS), "-tb", str(THREADS),
            "-np", str(size), "-c", str(n_ctx), "-b", str(n_ctx), "-ub", str(n_ctx), "--no-webui"]
    with serve(args, os.path.join(OUT, f"llama-server-{size}.log")) as (base, _):
        theirs_vectors = server_embed(base, batch)  # also the warm-up
        with open(vectors_file) as f:
            ours_vectors = np.array(json.load(f), dtype=np.float64)
        cos = (ours_vectors * theirs_vectors).sum(1) / (np.linalg.norm(ours_vectors, axis=1) * np.linalg.norm(theirs_vectors, axis=1))
        agree = cos.min() >= 0.9999
        print(f"batch {size}: vectors agree with llama.cpp's: min cosine {cos.min():.6f} ({'ok' if agree else 'NOT EQUAL'})")
        if not agree:
            sys.exit(1)
        start = time.perf_counter()
        for _ in range(rounds):
            server_embed(base, batch)
        llama_rate = size * rounds / (time.perf_counter() - start)
    torch_embed(batch)
    start = time.perf_counter()
    for _ in range(rounds):
        torch_embed(batch)
    torch_rate = size * rounds / (time.perf_counter() - start)
    results.append((ours_rate / llama_rate, ours_rate / torch_rate))
    print(f"batch {size}: ours {ours_rate:.1f}/s, llama.cpp {llama_rate:.1f}/s, torch {torch_rate:.1f}/s")
print("ratios ours/torch " + " ".join(f"{t:.2f}" for _, t in results))
print("ratios ours/llama.cpp " + " ".join(f"{l:.2f}" for l, _ in results))
