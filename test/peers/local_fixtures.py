#!/usr/bin/env python3
"""Writes the local-inference fixtures into OUT (the first argument), never downloading anything:

- a hub tree OUT/hub/{repo}/{revision}/{file}: tiny random BERT, T5, CLIP and Llama models saved by
  transformers (fixed seeds), each with a tokenizer trained by `tokenizers` on a generated corpus;
- OUT/hub/ovra-damaged/{kind}/main/: the BERT model with its weights file damaged in one way each,
  and copies of the tiny models whose "config.json" holds a value the graphs cannot take;
- OUT/hub/ovra-gguf/: the tiny BERT (with mean pooling in its metadata) and Llama as GGUF files
  (the Llama also as llama-tiny-tools, with a tool-offering chat template and 1024 positions),
  converted by the conversion script that llama.cpp-tools ships, the Llama one also in three shards;
  files whose names look like shards but are not, a 3-byte file and one with bad magic;
- OUT/reference/: tensors and their float32 values computed by numpy (half and bfloat16 widening,
  a data section aligned for zero-copy and one that is not, a small graph's inputs and outputs).

The tree is reused while OUT/stamp holds the SHA-256 of this script, so that a build directory (or
the build root's fixture cache, where the build names OUT after that digest) that already has them
does not spend a minute of torch on every test run. Runs that share OUT wait for each other on
OUT.lock; trees of other versions beside OUT that nobody used for two days are removed."""
import fcntl
import glob
import hashlib
import time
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
os.makedirs(os.path.dirname(OUT), exist_ok=True)
LOCK = open(OUT + ".lock", "w")
fcntl.flock(LOCK, fcntl.LOCK_EX)


def prune_old_versions():
    prefix = OUT.rsplit("-", 1)[0] + "-"
    for other in glob.glob(prefix + "*"):
        if other == OUT or other.endswith(".lock") or not os.path.isdir(other):
            continue
        try:
            with open(other + ".lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if time.time() - os.path.getmtime(os.path.join(other, "stamp")) > 2 * 86400:
                    shutil.rmtree(other)
        except OSError:
            pass


if os.path.exists(STAMP) and open(STAMP).read().strip() == DIGEST:
    os.utime(STAMP)
    prune_old_versions()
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


def clip_tokenizer():
    """A byte-level BPE whose "<|endoftext|>" is the last id of the model's vocabulary and a special
    added token, as CLIP's own is: the largest id of every encoded text marks its end."""
    tok = bpe_tokenizer(3, ["<|startoftext|>"])
    data = json.loads(tok.to_str())
    eot = len(data["model"]["vocab"])
    data["model"]["vocab"]["<|endoftext|>"] = eot
    data["added_tokens"].append({"id": eot, "content": "<|endoftext|>", "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": False, "special": True})
    tok = Tokenizer.from_str(json.dumps(data))
    tok.post_processor = processors.TemplateProcessing(
        single="<|startoftext|> $A <|endoftext|>",
        special_tokens=[("<|startoftext|>", tok.token_to_id("<|startoftext|>")), ("<|endoftext|>", eot)])
    return tok


def clip_ids(tok, texts):
    """The batch's ids as the adapter builds them: padded at the end with the end-of-text id."""
    eot = tok.token_to_id("<|endoftext|>")
    ids = [e.ids for e in tok.encode_batch(texts)]
    longest = max(len(i) for i in ids)
    return [i + [eot] * (longest - len(i)) for i in ids]


def unit_rows(out):
    out = out if torch.is_tensor(out) else out.pooler_output
    return (out.double() / out.double().norm(dim=1, keepdim=True)).tolist()


def make_clip_reference(clip_dir, tok):
    """What transformers' CLIPModel makes of a batch of texts of different lengths (padded with the
    end-of-text id, no attention mask) and of a batch of images (also written as PNG files), both
    L2-normalised."""
    from transformers import CLIPModel

    model = CLIPModel.from_pretrained(clip_dir).eval()
    texts = [corpus(11, 1)[0], "", "a query"]
    ids = clip_ids(tok, texts)
    rng = np.random.default_rng(29)
    images = rng.integers(0, 256, size=(3, 32, 32, 3), dtype=np.uint8)
    pixels = (images.astype(np.float64) * 2 / 255 - 1).astype(np.float32).transpose(0, 3, 1, 2)
    with torch.no_grad():
        text = unit_rows(model.get_text_features(input_ids=torch.tensor(ids)))
        image = unit_rows(model.get_image_features(pixel_values=torch.from_numpy(np.ascontiguousarray(pixels))))
    from PIL import Image
    for i, a in enumerate(images):
        Image.fromarray(a).save(os.path.join(REF, f"clip_image_{i}.png"))
    with open(os.path.join(REF, "clip_features.json"), "w") as f:
        json.dump({"vocab_size": tok.get_vocab_size(), "texts": texts, "ids": ids, "text": text,
                   "images": images.tolist(), "image": image}, f)


def make_clip_b32(tok):
    """The ViT-B/32 shapes with random weights stored as F16 (half the file), and transformers'
    features from those weights widened to float32: texts of different lengths, and a 224x224 PNG,
    which the preprocessing leaves as it is. Also an RGBA PNG, a 16-bit grey PNG and a JPEG."""
    from transformers import CLIPConfig, CLIPModel
    from PIL import Image

    torch.manual_seed(5)
    eot = tok.token_to_id("<|endoftext|>")
    model = CLIPModel(CLIPConfig(text_config=dict(eos_token_id=eot, pad_token_id=eot), vision_config={},
                                 projection_dim=512)).eval()
    folder = save_model("ovra-fixtures/clip-vit-b32", model.half(), tok)
    model = CLIPModel.from_pretrained(folder).float().eval()
    texts = [corpus(13, 1)[0], "a query", ""]
    ids = clip_ids(tok, texts)
    rng = np.random.default_rng(30)
    image = rng.integers(0, 256, size=(224, 224, 3), dtype=np.uint8)
    Image.fromarray(image).save(os.path.join(REF, "clip_b32_rgb.png"))
    pixels = (image.astype(np.float64) * 2 / 255 - 1).astype(np.float32).transpose(2, 0, 1)[None]
    y, x = np.mgrid[0:150, 0:211]
    Image.fromarray(np.stack([x % 256, y % 256, (x + y) % 256, 255 - x % 256], -1).astype(np.uint8), "RGBA").save(
        os.path.join(REF, "clip_b32_rgba.png"))
    Image.fromarray((x * 300 + y).astype(np.int32), "I").convert("I;16").save(os.path.join(REF, "clip_b32_grey16.png"))
    Image.fromarray(image).save(os.path.join(REF, "clip_b32.jpg"), quality=85)
    with torch.no_grad():
        text = unit_rows(model.get_text_features(input_ids=torch.tensor(ids)))
        image = unit_rows(model.get_image_features(pixel_values=torch.from_numpy(np.ascontiguousarray(pixels))))
    with open(os.path.join(REF, "clip_b32_features.json"), "w") as f:
        json.dump({"texts": texts, "ids": ids, "text": text, "image": image}, f)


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
    clip_tok = clip_tokenizer()
    eot = clip_tok.token_to_id("<|endoftext|>")
    clip = CLIPModel(CLIPConfig(
        text_config=dict(vocab_size=clip_tok.get_vocab_size(), hidden_size=32, intermediate_size=64,
                         num_hidden_layers=2, num_attention_heads=2, max_position_embeddings=77,
                         eos_token_id=eot, pad_token_id=eot),
        vision_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
                           image_size=32, patch_size=8),
        projection_dim=32))
    clip_dir = save_model("ovra-fixtures/clip-tiny", clip.eval(), clip_tok)
    # The same model whose "<|endoftext|>" is only an added token, not in the model's vocabulary.
    data = json.loads(clip_tok.to_str())
    del data["model"]["vocab"]["<|endoftext|>"]
    added = os.path.join(HUB, "ovra-fixtures/clip-tiny-added-eot", "main")
    shutil.copytree(clip_dir, added)
    with open(os.path.join(added, "tokenizer.json"), "w") as f:
        f.write(json.dumps(data))
    make_clip_reference(clip_dir, clip_tok)
    make_clip_b32(clip_tok)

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
        # No elements, so no bytes, yet a shape whose other sizes overflow the tensor framework's counts.
        "zero-dim-overflow": raw_file(
            '{"t":{"dtype":"F32","shape":[0,4611686018427387904,4611686018427387904],"data_offsets":[0,0]}}'),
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


# Repositories whose "config.json" differs from a tiny model's in the values given.
DAMAGED_CONFIGS = {
    "ovra-damaged/bert-negative-eps": ("ovra-fixtures/bert-tiny", {"layer_norm_eps": -1e-12}),
    "ovra-damaged/t5-negative-eps": ("ovra-fixtures/t5-tiny", {"layer_norm_epsilon": -1e-6}),
    "ovra-damaged/llama-negative-eps": ("ovra-fixtures/llama2-tiny", {"rms_norm_eps": -1e-5}),
}


def make_damaged_configs():
    for repo, (source, values) in DAMAGED_CONFIGS.items():
        d = os.path.join(HUB, repo, "main")
        shutil.copytree(os.path.join(HUB, source, "main"), d)
        with open(os.path.join(d, "config.json")) as f:
            config = json.load(f)
        config.update(values)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(config, f)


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
    the last hidden states averaged over the attention mask (as sentence-transformers pools), then L2."""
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
            weights = mask.unsqueeze(-1).double()
            mean = (hidden.double() * weights).sum(dim=1) / weights.sum(dim=1).clamp(min=1e-9)
            vectors[name] = (mean / mean.norm(dim=1, keepdim=True)).tolist()
        out["models"][repo] = vectors
    with open(os.path.join(REF, "bert_embed.json"), "w") as f:
        json.dump(out, f)


T5_MODELS = {"ovra-fixtures/t5-relu": dict(feed_forward_proj="relu", tie_word_embeddings=True),
             "ovra-fixtures/t5-gated-gelu": dict(feed_forward_proj="gated-gelu", tie_word_embeddings=False)}


def t5_token_text(tok, i):
    text = tok.id_to_token(i)
    return "" if text is None else text.replace("\u2581", " ").replace("<0x0A>", "\n")


def t5_head(model, weights):
    """The logits from the decoder's last hidden state: tied, the state times d_model^-0.5 against the
    shared embedding; untied, against lm_head. Written out because transformers 5 ties every T5."""
    if "lm_head.weight" in weights:
        return lambda h: h @ weights["lm_head.weight"].T
    shared, scale = weights["shared.weight"], model.config.d_model ** -0.5
    return lambda h: (h * scale) @ shared.T


def t5_greedy(model, head, tok, prompt, start, max_tokens, penalty, last_n, eos=1):
    """Greedy decoding as the adapter does it: from the start token, the whole output list through the
    decoder at each step, the penalty over the window of the output list (start token included)."""
    ids = torch.tensor([tok.encode(prompt).ids])
    with torch.no_grad():
        encoded = model.encoder(input_ids=ids).last_hidden_state
    out = [start]
    while len(out) <= max_tokens:
        with torch.no_grad():
            hidden = model.decoder(input_ids=torch.tensor([out]), encoder_hidden_states=encoded).last_hidden_state
            logits = head(hidden[0, -1]).clone()
        if penalty != 1.0:
            window = out[len(out) - min(last_n, len(out)):]
            for t in set(window):
                logits[t] = logits[t] / penalty if logits[t] >= 0 else logits[t] * penalty
        nxt = int(torch.argmax(logits))
        if nxt == eos:
            break
        out.append(nxt)
    return out[1:], "".join(t5_token_text(tok, i) for i in out[1:]).strip()


def make_t5_variants():
    """Tiny T5s with relu and gated-gelu feed-forwards, tied and untied heads; copies of the first
    without the key/value cache, and without decoder_start_token_id (decoding starts from the pad id,
    moved to 5 so that it shows); the encoder vectors and greedy generations of transformers."""
    from safetensors.torch import load_file
    from transformers import T5Config, T5EncoderModel, T5ForConditionalGeneration

    ug = unigram_tokenizer()
    for i, (repo, extra) in enumerate(T5_MODELS.items()):
        torch.manual_seed(20 + i)
        model = T5ForConditionalGeneration(T5Config(
            vocab_size=ug.get_vocab_size(), d_model=32, d_kv=8, d_ff=64, num_layers=2, num_decoder_layers=2,
            num_heads=4, relative_attention_num_buckets=8, relative_attention_max_distance=20, pad_token_id=0,
            eos_token_id=1, decoder_start_token_id=0, **extra))
        d = save_model(repo, model.eval(), ug)
        if not extra["tie_word_embeddings"]:
            # transformers 5 saves every T5 tied; the untied form has its own lm_head and says so.
            weights = load_file(os.path.join(d, "model.safetensors"))
            weights["lm_head.weight"] = torch.randn(ug.get_vocab_size(), 32) * 0.5
            save_torch(weights, os.path.join(d, "model.safetensors"), metadata={"format": "pt"})
            with open(os.path.join(d, "config.json")) as f:
                config = json.load(f)
            config.update(tie_word_embeddings=False)
            config.pop("scale_decoder_outputs", None)
            with open(os.path.join(d, "config.json"), "w") as f:
                json.dump(config, f)
    relu = os.path.join(HUB, "ovra-fixtures/t5-relu", "main")
    for repo, edit in (("ovra-fixtures/t5-relu-nocache", lambda c: c.update(use_cache=False)),
                       ("ovra-fixtures/t5-relu-nostart",
                        lambda c: (c.pop("decoder_start_token_id"), c.update(pad_token_id=5)))):
        d = os.path.join(HUB, repo, "main")
        shutil.copytree(relu, d)
        with open(os.path.join(d, "config.json")) as f:
            config = json.load(f)
        edit(config)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(config, f)

    lines = corpus(8, 40)
    texts = {"single": [lines[0]], "batch": [lines[1], lines[0], lines[2] + " " + lines[3]]}
    prompts = [lines[4], "tool call"]
    runs = [(1.0, 64), (1.1, 64), (5.0, 3)]
    out = {"texts": texts, "prompts": prompts, "models": {}}
    for repo in T5_MODELS:
        d = os.path.join(HUB, repo, "main")
        encoder = T5EncoderModel.from_pretrained(d).eval()
        vectors = {}
        for name, batch in texts.items():
            vectors[name] = []
            for text in batch:
                with torch.no_grad():
                    hidden = encoder(input_ids=torch.tensor([ug.encode(text).ids])).last_hidden_state[0]
                mean = hidden.double().mean(dim=0)
                vectors[name].append((mean / mean.norm()).tolist())
        model = T5ForConditionalGeneration.from_pretrained(d).eval()
        head = t5_head(model, load_file(os.path.join(d, "model.safetensors")))
        greedy = []
        for prompt in prompts:
            for penalty, last_n in runs:
                for max_tokens in (0, 1, 20):
                    ids, text = t5_greedy(model, head, ug, prompt, 0, max_tokens, penalty, last_n)
                    greedy.append(dict(prompt=prompt, penalty=penalty, last_n=last_n, max_tokens=max_tokens,
                                       ids=ids, text=text))
        out["models"][repo] = {"vectors": vectors, "greedy": greedy}
    model = T5ForConditionalGeneration.from_pretrained(relu).eval()
    head = t5_head(model, load_file(os.path.join(relu, "model.safetensors")))
    ids, text = t5_greedy(model, head, ug, prompts[0], 5, 20, 1.1, 64)
    out["nostart"] = dict(prompt=prompts[0], ids=ids, text=text)
    with open(os.path.join(REF, "t5.json"), "w") as f:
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
        # The Llama with a chat template of its own that offers tools in the Hermes way, and room for
        # the prompts that list them (its positions are rotary, so only the limit changes).
        tools = os.path.join(tmp, "llama-tools")
        shutil.copytree(llama, tools)
        with open(os.path.join(tools, "config.json")) as f:
            config = json.load(f)
        config["max_position_embeddings"] = 1024
        with open(os.path.join(tools, "config.json"), "w") as f:
            json.dump(config, f)
        tok_config = {"chat_template": (
            "{% if tools %}<tools>{{ tools | tojson }}</tools> Call one as <tool_call>{...}</tool_call>{% endif %}"
            "{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}assistant:")}
        with open(os.path.join(tools, "tokenizer_config.json"), "w") as f:
            json.dump(tok_config, f)
        out = os.path.join(gguf_hub, "llama-tiny-tools", "main")
        os.makedirs(out)
        convert(tools, os.path.join(out, "llama-tiny-tools.gguf"), "gpt-2")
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


# Llama-2-shaped checkpoints for the Llama generation adapter, and what transformers makes of them.
LLAMA2_REPO = "ovra-fixtures/llama2-tiny"
LLAMA_PROMPTS = [(None, "Explain the model cache."), ("You answer briefly.", "What is a vector index?")]


def llama_prompt_text(system, prompt):
    head = f"<|system|>\n{system}\n" if system is not None else ""
    return f"{head}<|user|>\n{prompt}\n<|assistant|>\n"


def llama2_tokenizer(lowercase=False):
    """BPE with byte fallback: "<unk>", "<s>", "</s>", then the 256 byte tokens, then the merges."""
    tok = Tokenizer(models.BPE(unk_token="<unk>", byte_fallback=True, fuse_unk=True))
    tok.normalizer = normalizers.Sequence([normalizers.Prepend("\u2581"), normalizers.Replace(" ", "\u2581")])
    # The role markers' characters are in the alphabet, so the prompt text needs no byte tokens.
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=["<unk>", "<s>", "</s>"], show_progress=False,
                                  initial_alphabet=list("<|>\n"))
    tok.train_from_iterator(corpus(5), trainer)
    data = json.loads(tok.to_str())
    vocab = data["model"]["vocab"]
    order = sorted(vocab, key=vocab.get)
    byte_tokens = ["<0x%02X>" % b for b in range(256)]
    rest = [t for t in order[3:] if t not in byte_tokens]
    data["model"]["vocab"] = ids = {t: i for i, t in enumerate(order[:3] + byte_tokens + rest)}
    for added in data["added_tokens"]:
        added["id"] = ids[added["content"]]
    data["post_processor"] = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {"<s>": {"id": "<s>", "ids": [ids["<s>"]], "tokens": ["<s>"]}},
    }
    if lowercase:
        data["normalizer"]["normalizers"].insert(0, {"type": "Lowercase"})
    data["decoder"] = {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    return Tokenizer.from_str(json.dumps(data))


def classic_llama_config(directory):
    """transformers now saves the rotary settings as "rope_parameters"; checkpoints in the wild (and the
    adapter) have "rope_theta" and "rope_scaling"."""
    path = os.path.join(directory, "config.json")
    with open(path) as f:
        config = json.load(f)
    rope = config.pop("rope_parameters", None) or {}
    config["rope_theta"] = rope.pop("rope_theta", 10000.0)
    config["rope_scaling"] = rope if rope.get("rope_type", "default") != "default" else None
    with open(path, "w") as f:
        json.dump(config, f, indent=2)


def llama_reference(model, tok, steps=32, penalty=1.2, window=32):
    """Per prompt: the ids, the first step's logits, greedy ids from generate() and ids of a greedy loop
    whose repetition penalty sees only the last `window` tokens; all stop at "</s>"."""
    stop = tok.token_to_id("</s>")
    cases = []
    for system, prompt in LLAMA_PROMPTS:
        text = llama_prompt_text(system, prompt)
        ids = tok.encode(text).ids
        x = torch.tensor([ids])
        with torch.no_grad():
            logits = model(x).logits[0, -1]
            greedy = model.generate(x, attention_mask=torch.ones_like(x), do_sample=False, repetition_penalty=1.0,
                                    max_new_tokens=steps, eos_token_id=stop, pad_token_id=stop)[0, len(ids):].tolist()
            seq = list(ids)
            for _ in range(steps):
                step = model(torch.tensor([seq])).logits[0, -1]
                for t in set(seq[-window:]):
                    step[t] = step[t] / penalty if step[t] >= 0 else step[t] * penalty
                seq.append(int(step.argmax()))
                if seq[-1] == stop:
                    break
            penalized = seq[len(ids):]
        decoded = tok.decode(ids + greedy, skip_special_tokens=True)
        answer = decoded[len(text):] if decoded.startswith(text) else decoded
        cases.append({"system": system, "prompt": prompt, "text": text, "ids": ids, "logits": logits.tolist(),
                      "greedy": greedy, "penalized": penalized, "greedy_answer": answer.strip(),
                      "round_trip": decoded.startswith(text)})
    return cases


def make_llama_models():
    from transformers import LlamaConfig, LlamaForCausalLM

    tok = llama2_tokenizer()
    stop = tok.token_to_id("</s>")
    scaling = {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
               "original_max_position_embeddings": 32}
    out = {"models": {}}
    for i, (tied, scaled) in enumerate(((False, False), (True, False), (False, True), (True, True))):
        torch.manual_seed(40 + i)
        extra = {"rope_scaling": scaling, "rope_theta": 50000.0} if scaled else {}
        model = LlamaForCausalLM(LlamaConfig(vocab_size=tok.get_vocab_size(), hidden_size=64, intermediate_size=128,
                                             num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
                                             max_position_embeddings=128, bos_token_id=1, eos_token_id=stop,
                                             tie_word_embeddings=tied, **extra)).eval()
        repo = LLAMA2_REPO + ("-tied" if tied else "") + ("-rope3" if scaled else "")
        classic_llama_config(save_model(repo, model, tok))
        out["models"][repo] = llama_reference(model, tok)

    base = os.path.join(HUB, LLAMA2_REPO, "main")
    plain = LlamaForCausalLM.from_pretrained(base).eval()
    # "</s>" takes the logits row of the greedy run's fourth new token, so generation stops there,
    # while "config.json" names the token before it as the end of sequence.
    first = out["models"][LLAMA2_REPO][0]["greedy"]
    k = next(j for j in range(3, len(first)) if first[j] not in first[:j] and first[j] != stop)
    with torch.no_grad():
        w = plain.lm_head.weight
        w[[stop, first[k]]] = w[[first[k], stop]]
    plain.config.eos_token_id = [first[k - 1], 7]
    classic_llama_config(save_model(LLAMA2_REPO + "-stop", plain, tok))
    out["models"][LLAMA2_REPO + "-stop"] = llama_reference(plain, tok)

    # The same weights with a lower-casing tokenizer: the decoded prompt is not the prompt text.
    d = os.path.join(HUB, LLAMA2_REPO + "-lower", "main")
    shutil.copytree(base, d)
    lower = llama2_tokenizer(lowercase=True)
    lower.save(os.path.join(d, "tokenizer.json"))
    out["models"][LLAMA2_REPO + "-lower"] = llama_reference(LlamaForCausalLM.from_pretrained(base).eval(), lower)

    d = os.path.join(HUB, LLAMA2_REPO + "-no-max-positions", "main")
    shutil.copytree(base, d)
    with open(os.path.join(d, "config.json")) as f:
        config = json.load(f)
    del config["max_position_embeddings"]
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(REF, "llama_generate.json"), "w") as f:
        json.dump(out, f)


make_reference()
_bert_dir = make_models()
make_gguf(_bert_dir)
make_damaged(_bert_dir)
make_bert_variants(_bert_dir)
make_t5_variants()
make_llama_models()
make_damaged_configs()
# safetensors writes its files for the owner only; the SQL and TAP runs read them as the server's user.
for dirpath, dirs, files in os.walk(OUT):
    for name in dirs:
        os.chmod(os.path.join(dirpath, name), 0o755)
    for name in files:
        os.chmod(os.path.join(dirpath, name), 0o644)
with open(STAMP, "w") as f:
    f.write(DIGEST + "\n")
