#!/usr/bin/env python3
"""Writes the local-inference fixtures into OUT (the first argument), never downloading anything:

- a hub tree OUT/hub/{repo}/{revision}/{file}: tiny random BERT, T5, CLIP and Llama models saved by
  transformers (fixed seeds), each with a tokenizer trained by `tokenizers` on a generated corpus;
- OUT/hub/ovra-damaged/{kind}/main/: the BERT model with its weights file damaged in one way each;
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
make_damaged(_bert_dir)
make_bert_variants(_bert_dir)
make_llama_models()
# safetensors writes its files for the owner only; the SQL and TAP runs read them as the server's user.
for dirpath, dirs, files in os.walk(OUT):
    for name in dirs:
        os.chmod(os.path.join(dirpath, name), 0o755)
    for name in files:
        os.chmod(os.path.join(dirpath, name), 0o644)
with open(STAMP, "w") as f:
    f.write(DIGEST + "\n")
