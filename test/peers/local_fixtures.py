#!/usr/bin/env python3
"""Writes the local-inference fixtures into OUT (the first argument), never downloading anything:

- a hub tree OUT/hub/{repo}/{revision}/{file}: tiny random BERT, T5, CLIP and Llama models saved by
  transformers (fixed seeds), each with a tokenizer trained by `tokenizers` on a generated corpus;
- OUT/hub/ovra-damaged/{kind}/main/: the BERT model with its weights file damaged in one way each;
- OUT/hub/ovra-gguf/: the tiny BERT (with mean pooling in its metadata) and Llama as GGUF files,
  converted by the conversion script that llama.cpp-tools ships, the Llama one also in three shards;
  files whose names look like shards but are not, a 3-byte file and one with bad magic;
- OUT/reference/: tensors and their float32 values computed by numpy (half and bfloat16 widening,
  a data section aligned for zero-copy and one that is not, a small graph's inputs and outputs).

The tree is reused while OUT/stamp holds the SHA-256 of this script, so that a build directory that
already has them does not spend a minute of torch on every test run."""
import hashlib
import json
import os
import random
import shutil
import struct
import sys

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

OUT = os.path.abspath(sys.argv[1])
STAMP = os.path.join(OUT, "stamp")
with open(__file__, "rb") as f:
    DIGEST = hashlib.sha256(f.read()).hexdigest()
if os.path.exists(STAMP) and open(STAMP).read().strip() == DIGEST:
    sys.exit(0)

import numpy as np  # noqa: E402
import torch  # noqa: E402
from safetensors.numpy import save_file as save_numpy  # noqa: E402
from safetensors.torch import save_file as save_torch  # noqa: E402
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers  # noqa: E402
import transformers  # noqa: E402

transformers.logging.set_verbosity_error()

if os.path.exists(OUT):
    shutil.rmtree(OUT)
HUB = os.path.join(OUT, "hub")
REF = os.path.join(OUT, "reference")
os.makedirs(HUB)
os.makedirs(REF)

WORDS = ("the of and to in is model vector query document table index server value embed text image "
         "token layer weight graph tensor cache revision hub load purge retry notice warning cancel "
         "thread signal pool batch prompt answer tool call postgres extension").split()


def corpus(seed, lines=400):
    rng = random.Random(seed)
    out = []
    for _ in range(lines):
        n = rng.randint(3, 12)
        out.append(" ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + rng.choice([".", "?", "!"]))
    return out


def wordpiece_tokenizer():
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(vocab_size=200, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])
    tok.train_from_iterator(corpus(1), trainer)
    cls, sep = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")
    tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
                                                       special_tokens=[("[CLS]", cls), ("[SEP]", sep)])
    tok.decoder = decoders.WordPiece()
    return tok


def unigram_tokenizer():
    tok = Tokenizer(models.Unigram())
    tok.normalizer = normalizers.NFKC()
    tok.pre_tokenizer = pre_tokenizers.Metaspace()
    trainer = trainers.UnigramTrainer(vocab_size=150, special_tokens=["<pad>", "</s>", "<unk>"], unk_token="<unk>")
    tok.train_from_iterator(corpus(2), trainer)
    eos = tok.token_to_id("</s>")
    tok.post_processor = processors.TemplateProcessing(single="$A </s>", special_tokens=[("</s>", eos)])
    tok.decoder = decoders.Metaspace()
    return tok


def bpe_tokenizer(seed, specials, template=None):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    trainer = trainers.BpeTrainer(vocab_size=300, special_tokens=specials,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(corpus(seed), trainer)
    tok.decoder = decoders.ByteLevel()
    if template:
        single, names = template
        tok.post_processor = processors.TemplateProcessing(
            single=single, special_tokens=[(n, tok.token_to_id(n)) for n in names])
    return tok


def save_model(repo, model, tokenizer, revisions=("main",)):
    first = os.path.join(HUB, repo, revisions[0])
    model.save_pretrained(first, safe_serialization=True)
    tokenizer.save(os.path.join(first, "tokenizer.json"))
    for rev in revisions[1:]:
        shutil.copytree(first, os.path.join(HUB, repo, rev))
    return first


def make_models():
    from transformers import (BertConfig, BertModel, CLIPConfig, CLIPModel, LlamaConfig, LlamaForCausalLM, T5Config,
                              T5ForConditionalGeneration)

    torch.manual_seed(0)
    wp = wordpiece_tokenizer()
    bert = BertModel(BertConfig(vocab_size=wp.get_vocab_size(), hidden_size=32, num_hidden_layers=2,
                                num_attention_heads=2, intermediate_size=64, max_position_embeddings=64))
    # A revision with a "/" too: the hub's URLs carry it as one percent-encoded segment.
    bert_dir = save_model("ovra-fixtures/bert-tiny", bert.eval(), wp, ("main", "refs/pr/1"))

    torch.manual_seed(1)
    ug = unigram_tokenizer()
    t5 = T5ForConditionalGeneration(T5Config(vocab_size=ug.get_vocab_size(), d_model=32, d_kv=16, d_ff=64,
                                             num_layers=2, num_decoder_layers=2, num_heads=2, pad_token_id=0,
                                             eos_token_id=1, decoder_start_token_id=0))
    save_model("ovra-fixtures/t5-tiny", t5.eval(), ug)

    torch.manual_seed(2)
    clip_tok = bpe_tokenizer(3, ["<|startoftext|>", "<|endoftext|>"],
                             ("<|startoftext|> $A <|endoftext|>", ["<|startoftext|>", "<|endoftext|>"]))
    clip = CLIPModel(CLIPConfig(
        text_config=dict(vocab_size=clip_tok.get_vocab_size(), hidden_size=32, intermediate_size=64,
                         num_hidden_layers=2, num_attention_heads=2, max_position_embeddings=77),
        vision_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
                           image_size=32, patch_size=8),
        projection_dim=32))
    save_model("ovra-fixtures/clip-tiny", clip.eval(), clip_tok)

    torch.manual_seed(3)
    llama_tok = bpe_tokenizer(4, ["<|begin_of_text|>", "<|end_of_text|>", "<|eot_id|>"],
                              ("<|begin_of_text|> $A", ["<|begin_of_text|>"]))
    llama = LlamaForCausalLM(LlamaConfig(vocab_size=llama_tok.get_vocab_size(), hidden_size=64, intermediate_size=128,
                                         num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
                                         max_position_embeddings=128, bos_token_id=llama_tok.token_to_id("<|begin_of_text|>"),
                                         eos_token_id=llama_tok.token_to_id("<|end_of_text|>"),
                                         tie_word_embeddings=False))
    save_model("ovra-fixtures/llama-tiny", llama.eval(), llama_tok)
    return bert_dir


def raw_file(header, data=b"", pad_to=8, length=None):
    """A safetensors file from a header given as text or bytes, its data section as given."""
    if isinstance(header, str):
        header = header.encode()
    if pad_to and len(header) % pad_to:
        header += b" " * (pad_to - len(header) % pad_to)
    n = len(header) if length is None else length
    return struct.pack("<Q", n) + header + data


def damaged_files():
    """One weights file per way a header can be damaged, keyed by the name the error kind goes by."""
    ok = '{"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}'
    data = struct.pack("<2f", 1.0, 2.0)
    return {
        "header-too-small": b"\x08\x00\x00",
        "header-too-large": struct.pack("<Q", 200_000_000) + b"{}",
        "invalid-header-length": raw_file(ok, data, length=4096),
        "not-utf8": raw_file(b'{"t\xff":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}', data),
        "not-json": raw_file('{"t":{"dtype":"F32",', data),
        "not-object-start": raw_file('["t"]', data),
        "invalid-tensor-info": raw_file('{"t":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}}', data),
        "invalid-offset": raw_file('{"t":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}}', data + data),
        "incomplete-buffer": raw_file(ok, data + b"\x00" * 8),
        "shape-mismatch": raw_file('{"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}}', data),
        "overflow": raw_file('{"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}}', data),
        "misaligned-slice": raw_file('{"t":{"dtype":"F4","shape":[3],"data_offsets":[0,2]}}', b"\x00\x00"),
    }


def make_damaged(bert_dir):
    for kind, content in damaged_files().items():
        d = os.path.join(HUB, "ovra-damaged", kind, "main")
        os.makedirs(d)
        shutil.copy(os.path.join(bert_dir, "config.json"), d)
        shutil.copy(os.path.join(bert_dir, "tokenizer.json"), d)
        with open(os.path.join(d, "model.safetensors"), "wb") as f:
            f.write(content)
    # A repository without its tokenizer: the load stops before the weights are asked for.
    d = os.path.join(HUB, "ovra-damaged", "no-tokenizer", "main")
    os.makedirs(d)
    for name in ("config.json", "model.safetensors"):
        shutil.copy(os.path.join(bert_dir, name), d)
    with open(os.path.join(REF, "damaged.json"), "w") as f:
        json.dump(sorted(damaged_files()), f)


def make_reference():
    rng = np.random.default_rng(20261218)
    # Widening: the stored half and bfloat16 values, and what they are as float32.
    wide = torch.from_numpy((rng.standard_normal((5, 7)) * 3).astype(np.float32))
    specials = torch.tensor([0.0, -0.0, 65504.0, 6.1e-5, 5.96e-8, float("inf"), -float("inf"), 1.0 / 3])
    f16 = torch.cat([wide.flatten(), specials]).to(torch.float16)
    bf16 = torch.cat([wide.flatten(), specials, torch.tensor([3.0e38, 1.0e-39])]).to(torch.bfloat16)
    save_torch({"f16": f16, "bf16": bf16, "f16_as_f32": f16.to(torch.float32), "bf16_as_f32": bf16.to(torch.float32)},
               os.path.join(REF, "widening.safetensors"))

    # The same float32 tensor with its data 32-byte aligned in the file, and then shifted by 4 bytes.
    x = (rng.standard_normal((6, 10))).astype(np.float32)
    for name, shift in (("aligned", 0), ("unaligned", 4)):
        body = x.tobytes()
        entries = {}
        if shift:
            entries["pad"] = {"dtype": "U8", "shape": [shift], "data_offsets": [0, shift]}
        entries["x"] = {"dtype": "F32", "shape": [6, 10], "data_offsets": [shift, shift + len(body)]}
        header = json.dumps(entries, separators=(",", ":")).encode()
        header += b" " * ((-(8 + len(header))) % 32)
        with open(os.path.join(REF, f"{name}.safetensors"), "wb") as f:
            f.write(raw_file(header, b"\x00" * shift + body, pad_to=0))

    # A small graph: softmax(a @ b) by rows, and a layer norm (no affine) of a, in float64, then
    # stored as float32.
    a = rng.standard_normal((5, 16)).astype(np.float32)
    b = rng.standard_normal((16, 9)).astype(np.float32)
    m = a.astype(np.float64) @ b.astype(np.float64)
    e = np.exp(m - m.max(axis=1, keepdims=True))
    soft = e / e.sum(axis=1, keepdims=True)
    a64 = a.astype(np.float64)
    norm = (a64 - a64.mean(axis=1, keepdims=True)) / np.sqrt(a64.var(axis=1, keepdims=True) + 1e-5)
    save_numpy({"a": a, "b": b, "matmul": m.astype(np.float32), "softmax": soft.astype(np.float32),
                "norm": norm.astype(np.float32)}, os.path.join(REF, "graph.safetensors"))


BERT_ACTS = {"gelu": "ovra-fixtures/bert-tiny", "gelu_new": "ovra-fixtures/bert-tiny-gelu_new",
             "relu": "ovra-fixtures/bert-tiny-relu"}


def make_bert_variants(bert_dir):
    """The tiny BERT with the other activations, and what transformers makes of three batches on each:
    the last hidden states summed over every padded position, divided by the padded length, then L2."""
    from transformers import BertConfig, BertModel

    wp = Tokenizer.from_file(os.path.join(bert_dir, "tokenizer.json"))
    for i, act in enumerate(("gelu_new", "relu")):
        torch.manual_seed(10 + i)
        model = BertModel(BertConfig(vocab_size=wp.get_vocab_size(), hidden_size=32, num_hidden_layers=2,
                                     num_attention_heads=2, intermediate_size=64, max_position_embeddings=64,
                                     hidden_act=act))
        save_model(BERT_ACTS[act], model.eval(), wp)

    # The same weights as an older checkpoint names them: "bert." first, LayerNorm gamma and beta.
    from safetensors.torch import load_file
    renamed = {}
    for name, t in load_file(os.path.join(bert_dir, "model.safetensors")).items():
        name = name.replace("LayerNorm.weight", "LayerNorm.gamma").replace("LayerNorm.bias", "LayerNorm.beta")
        renamed["bert." + name] = t
    old = os.path.join(HUB, "ovra-fixtures/bert-tiny-old-names", "main")
    os.makedirs(old)
    save_torch(renamed, os.path.join(old, "model.safetensors"))
    for name in ("config.json", "tokenizer.json"):
        shutil.copy(os.path.join(bert_dir, name), old)

    lines = corpus(7, 60)
    by_length = {}
    for line in lines:
        by_length.setdefault(len(wp.encode(line).ids), []).append(line)
    equal = next(v[:2] for _, v in sorted(by_length.items()) if len(v) >= 2)
    lengths = sorted(by_length)
    mixed = [by_length[lengths[-1]][0], by_length[lengths[0]][0], by_length[lengths[len(lengths) // 2]][0]]
    batches = {"single": [lines[0]], "equal": equal, "mixed": mixed}

    padded = Tokenizer.from_file(os.path.join(bert_dir, "tokenizer.json"))
    padded.enable_padding(pad_id=0, pad_type_id=0, pad_token="[PAD]")
    out = {"batches": batches, "models": {}}
    for act, repo in BERT_ACTS.items():
        model = BertModel.from_pretrained(os.path.join(HUB, repo, "main")).eval()
        vectors = {}
        for name, texts in batches.items():
            enc = padded.encode_batch(texts)
            ids = torch.tensor([e.ids for e in enc])
            mask = torch.tensor([e.attention_mask for e in enc])
            with torch.no_grad():
                hidden = model(input_ids=ids, attention_mask=mask, token_type_ids=torch.zeros_like(ids)).last_hidden_state
            mean = hidden.double().sum(dim=1) / ids.shape[1]
            vectors[name] = (mean / mean.norm(dim=1, keepdim=True)).tolist()
        out["models"][repo] = vectors
    with open(os.path.join(REF, "bert_embed.json"), "w") as f:
        json.dump(out, f)


CONVERTER = "/usr/share/doc/llama.cpp-tools/scripts/convert_hf_to_gguf.py"
# The converter recognises a BPE pre-tokenizer by hashing what it makes of a fixed text, and refuses
# one it has not seen, as it does our freshly trained tokenizers; the answer is then given here.
CONVERT = """
import runpy, sys
sys.path.insert(1, "/usr/share/llama.cpp/llama.cpp-tools")
from conversion import base
recognise = base.TextModel.get_vocab_base_pre
answer = sys.argv.pop(1)
def pre(self, tokenizer):
    try:
        return recognise(self, tokenizer)
    except NotImplementedError:
        return answer
base.TextModel.get_vocab_base_pre = pre
sys.argv[0] = sys.argv.pop(1)
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def convert(src, out, pre, *extra):
    import subprocess
    subprocess.run([sys.executable, "-c", CONVERT, pre, CONVERTER, src, "--outfile", out, "--outtype", "f32", *extra],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_gguf(bert_dir):
    import tempfile
    gguf_hub = os.path.join(HUB, "ovra-gguf")
    with tempfile.TemporaryDirectory() as tmp:
        # A sentence-transformers pooling module: the converter writes its mode into the metadata.
        bert = os.path.join(tmp, "bert")
        shutil.copytree(bert_dir, bert)
        os.makedirs(os.path.join(bert, "1_Pooling"))
        with open(os.path.join(bert, "modules.json"), "w") as f:
            json.dump([{"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
                       {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"}], f)
        with open(os.path.join(bert, "1_Pooling", "config.json"), "w") as f:
            json.dump({"word_embedding_dimension": 32, "pooling_mode_mean_tokens": True}, f)
        out = os.path.join(gguf_hub, "bert-tiny", "main")
        os.makedirs(out)
        convert(bert, os.path.join(out, "bert-tiny.gguf"), "default")

        llama = os.path.join(HUB, "ovra-fixtures", "llama-tiny", "main")
        out = os.path.join(gguf_hub, "llama-tiny", "main")
        os.makedirs(out)
        convert(llama, os.path.join(out, "llama-tiny.gguf"), "gpt-2")
        split = os.path.join(gguf_hub, "llama-tiny-split", "main")
        os.makedirs(split)
        convert(llama, os.path.join(split, "llama-tiny.gguf"), "gpt-2", "--split-max-tensors", "8")
        shards = sorted(os.listdir(split))
        assert shards == [f"llama-tiny-0000{i}-of-00003.gguf" for i in (1, 2, 3)], shards
        # The same split with its second shard missing from the repository.
        missing = os.path.join(gguf_hub, "llama-tiny-split-missing", "main")
        os.makedirs(missing)
        for name in (shards[0], shards[2]):
            shutil.copy(os.path.join(split, name), missing)

    # Names that look like shards and are not (the model source fetches each as one file), one split
    # of a single shard, and two files that are no GGUF.
    names = os.path.join(gguf_hub, "names", "main")
    os.makedirs(names)
    header = b"GGUF" + b"\x03\x00\x00\x00" + b"\x00" * 16
    for name in ("m-00003-of-00002.gguf", "m-0001-of-00002.gguf", "-00001-of-00002.gguf", "m-00001-of-00001.gguf"):
        with open(os.path.join(names, name), "wb") as f:
            f.write(header)
    with open(os.path.join(names, "short.gguf"), "wb") as f:
        f.write(b"GGU")
    with open(os.path.join(names, "bad-magic.gguf"), "wb") as f:
        f.write(b"GGML" + b"\x00" * 60)


make_reference()
_bert_dir = make_models()
make_gguf(_bert_dir)
make_damaged(_bert_dir)
make_bert_variants(_bert_dir)
# safetensors writes its files for the owner only; the SQL and TAP runs read them as the server's user.
for dirpath, dirs, files in os.walk(OUT):
    for name in dirs:
        os.chmod(os.path.join(dirpath, name), 0o755)
    for name in files:
        os.chmod(os.path.join(dirpath, name), 0o644)
with open(STAMP, "w") as f:
    f.write(DIGEST + "\n")
