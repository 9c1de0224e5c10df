"""A random BERT of MiniLM's shape (6 layers, 384 hidden, 12 heads, 1536 intermediate, 30522 words)
and a WordPiece tokenizer over its vocabulary; then embeddings per second from texts to normalised
vectors, ours (argv[1]) against BertModel under torch.inference_mode() with the same thread count."""
import json
import os
import random
import subprocess
import sys
import time

import torch
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors
from transformers import BertConfig, BertModel

BENCH, OUT, THREADS = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(OUT, exist_ok=True)

specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
vocab = {t: i for i, t in enumerate(specials + [f"w{i}" for i in range(30522 - len(specials))])}
tok = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]"))
tok.normalizer = normalizers.BertNormalizer(lowercase=True)
tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
tok.enable_truncation(512)
tok.save(os.path.join(OUT, "tokenizer.json"))

torch.manual_seed(0)
model = BertModel(BertConfig(vocab_size=30522, hidden_size=384, num_hidden_layers=6, num_attention_heads=12,
                             intermediate_size=1536), add_pooling_layer=False).eval()
model.save_pretrained(OUT, safe_serialization=True)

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


ratios = []
for size, rounds in ((32, 8), (256, 2)):
    batch = texts[:size]
    torch_embed(batch)
    start = time.perf_counter()
    for _ in range(rounds):
        torch_embed(batch)
    theirs = size * rounds / (time.perf_counter() - start)
    out = subprocess.run([BENCH, OUT, os.path.join(OUT, "texts.json"), str(size), str(rounds), str(THREADS)],
                         check=True, capture_output=True, text=True).stdout.split()
    ours = int(out[0]) / float(out[1])
    ratios.append(ours / theirs)
    print(f"batch {size}: ours {ours:.1f}/s, torch {theirs:.1f}/s, ratio {ours / theirs:.2f}")
print("ratios " + " ".join(f"{r:.2f}" for r in ratios))
