"""Writes the random MiniLM-shaped BERT of bert_embed_peer.py (6 layers, 384 hidden, 12 heads, 1536
intermediate, 30522 words, a WordPiece tokenizer over its vocabulary) into a model-hub tree:
OUT/ovra-bench/minilm/main/{config.json, model.safetensors, tokenizer.json}, for the fixture hub."""
import os
import sys

import torch
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors
from transformers import BertConfig, BertModel

out = os.path.join(sys.argv[1], "ovra-bench", "minilm", "main")
os.makedirs(out, exist_ok=True)
specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
vocab = {t: i for i, t in enumerate(specials + [f"w{i}" for i in range(30522 - len(specials))])}
tok = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]"))
tok.normalizer = normalizers.BertNormalizer(lowercase=True)
tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", special_tokens=[("[CLS]", 2), ("[SEP]", 3)])
tok.enable_truncation(512)
tok.add_special_tokens(specials)
tok.save(os.path.join(out, "tokenizer.json"))
torch.manual_seed(0)
model = BertModel(BertConfig(vocab_size=30522, hidden_size=384, num_hidden_layers=6, num_attention_heads=12,
                             intermediate_size=1536), add_pooling_layer=False).eval()
model.save_pretrained(out, safe_serialization=True)
