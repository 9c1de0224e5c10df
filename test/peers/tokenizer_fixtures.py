#!/usr/bin/env python3
"""Makes the tokenizer fixtures: a generated training corpus, a corpus of hard strings, and
"tokenizer.json" files trained by python3-tokenizers (and python3-sentencepiece) in the shapes that
real checkpoints use: BERT (WordPiece), CLIP (byte-level BPE with "</w>"), Llama-2 (BPE with byte
fallback), Llama-3 (byte-level BPE with ignore_merges) and T5 (Unigram with a precompiled charsmap).

usage: tokenizer_fixtures.py OUT_DIR
Writes OUT_DIR/<hash of this script>/ and prints that directory; a complete directory is reused."""
import base64
import hashlib
import io
import json
import os
import random
import sys
import tempfile

SHAPES = ("bert", "clip", "llama2", "llama3", "t5")

WORDS = """the of and to in is was for on that with as by at from his her they this which an be have had
not are but were one all their there has been would when who will more no out if so what up its about into
than them can only other new some could time these two may then do first any my now such like our over man
me even most made after also did many before must through back years where much your way well down should
because each just those people how too little state good very make world still own see men work long get
here between both life being under never day same another know while last might us great old year off come
since against go came right used take three states himself few house use during without again place around
however home small found mrs thought went say part once general high upon school every don't does got united
left number course war until always away something fact though water less public put think almost hand
enough far took head yet government system better set told nothing night end why called didn't eyes find
going look asked later point knew city next program business give group toward young days let room
president side social present given several order national possible rather second face per among form
important often things looking early white case john become large big need four within felt along children
saw best church ever least power development light thing seemed family interest want members mind country
tokenization unbelievable internationalization reconsideration café naïve résumé coöperate façade Zoë
Ångström straße İstanbul ΣΊΣΥΦΟΣ Ελληνικά русский язык東京 北京欢迎你 한국어 テキスト 日本語 中文字符""".split()

# Pieces that make strings hard for a tokenizer; each kind the issue names appears many times.
HARD = [
    # accents and combining marks
    "café", "cafe\u0301", "Ångström", "A\u030angstro\u0308m", "naïve", "Zoë", "İstanbul", "ΣΊΣΥΦΟΣ", "ὈΔΥΣΣΕΎΣ",
    "straße", "ǅemal", "e\u0301\u0302\u0303", "\u0301leading mark", "Ǆ ǈ ǋ", "ﬀ", "ŉ", "İi̇I", "Ⅻ", "ǰ̌",
    # CJK
    "東京タワーは高い", "北京欢迎你", "한국어 텍스트", "日本語のテキスト", "中文，标点。", "𠀋𠂢𪜀", "ｶﾀｶﾅ", "漢字かな交じり文",
    # emoji with ZWJ and modifiers
    "👨\u200d👩\u200d👧\u200d👦", "🏳️\u200d🌈", "👍🏽", "🥰", "🧑\u200d💻", "🇫🇷🇩🇪", "❤️", "🫠", "a👍b", "😀😃😄",
    # control characters
    "\x00", "nul\x00byte", "\x07bell", "zero\u200bwidth", "join\u200dme", "\ufeffbom", "del\x7f", "nel\u0085",
    "\x1b[31mred\x1b[0m", "\u2028line\u2029para", "\ue000private", "\U000e0041tag", "\ufffdrepl", "\u00adsoft",
    # blanks, tabs, newlines
    "a   b", "\t\ttabs", "\n\nnewlines\n", " \u00a0 nbsp", "\u3000ideographic", "trailing   ", "   leading",
    "mixed \t\n\r\n blanks", "\r\n", " ", "\t", "\n", "x \n y", "a\u2003b\u2009c",
    # added tokens inside words
    "hello[MASK]world", "x[SEP]y", "foo<|endoftext|>bar", "<|startoftext|>start", "x</s>y", "<s>", "a<s>b",
    "word<custom>word", " <custom> ", "[NEW]", "[new]", "pre[NEW]post", "<ent>", "x<ent>y", " <ent> ", "<mask>",
    "  <mask>  ", "a <mask>b", "<tool>   after", "x<tool>y", "<|begin_of_text|>", "a<|end_of_text|>b",
    # full-width forms and ligatures
    "ＡＢＣ１２３", "ｆｕｌｌ　ｗｉｄｔｈ", "ﬁne ﬂow", "ﬃ ﬄ", "①②③", "㍿", "™", "½", "ℌ𝔢𝔩𝔩𝔬", "𝐛𝐨𝐥𝐝", "Ⓐ", "ｰ",
    # numbers, punctuation, code, contractions
    "1234567890", "3.14159", "don't", "I'm", "we've", "they're", "it's", "y'all'd", "DON'T", "x=y+1;", "a--b",
    "https://example.com/path?q=1", "e-mail@example.org", "...", "!!!", "¿Qué?", "«guillemets»", "“quotes”",
    "$100", "#hash", "@user", "C++", "f(x)", "«»", "—", "…", "'s", "'", "''", "##", "##ing", "▁", "▁▁x",
    "<0x41>", "Ġ", "</w>", "@@",
]


def long_word(rng):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.choice((100, 101, 120, 150))))


def make_hard_corpus(rng, n=1200):
    out = []
    # Every hard piece alone first, then mixed with words.
    out.extend(HARD)
    out.append("a" * 100)
    out.append("b" * 99)
    out.append("é" * 100)
    out.append("")
    while len(out) < n:
        parts = []
        for _ in range(rng.randint(1, 8)):
            r = rng.random()
            if r < 0.45:
                parts.append(rng.choice(HARD))
            elif r < 0.9:
                parts.append(rng.choice(WORDS))
            elif r < 0.95:
                parts.append(long_word(rng))
            else:
                parts.append(str(rng.randint(0, 10**9)))
        sep = rng.choice([" ", " ", " ", "", "  ", "\t", "\n", " \u00a0"])
        text = sep.join(parts)
        if rng.random() < 0.08:  # beyond the truncation length
            text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(150, 400)))
        out.append(text)
    return out


def make_training_corpus(rng, n=3000):
    out = []
    for _ in range(n):
        words = [rng.choice(WORDS) for _ in range(rng.randint(3, 20))]
        if rng.random() < 0.3:
            words.insert(rng.randrange(len(words) + 1), rng.choice(HARD))
        text = " ".join(words)
        if rng.random() < 0.5:
            text = text.capitalize() + rng.choice([".", "!", "?", ",", ""])
        out.append(text)
    return out


def bert(corpus):
    from tokenizers import AddedToken, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=100))
    tok.normalizer = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=True, strip_accents=None, lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(vocab_size=1500, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"],
                                        show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    tok.post_processor = processors.BertProcessing(("[SEP]", tok.token_to_id("[SEP]")), ("[CLS]", tok.token_to_id("[CLS]")))
    tok.decoder = decoders.WordPiece(prefix="##")
    tok.add_tokens([AddedToken("[NEW]", normalized=True), AddedToken("<ent>", single_word=True, normalized=False)])
    tok.enable_truncation(128)
    return tok


CLIP_SPLIT = r"""<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"""


def clip(corpus):
    from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers
    tok = Tokenizer(models.BPE(unk_token="<|endoftext|>", end_of_word_suffix="</w>", continuing_subword_prefix=""))
    tok.normalizer = normalizers.Sequence([normalizers.NFC(), normalizers.Replace(Regex(r"\s+"), " "), normalizers.Lowercase()])
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(CLIP_SPLIT), behavior="removed", invert=True),
        pre_tokenizers.ByteLevel(add_prefix_space=False),
    ])
    trainer = trainers.BpeTrainer(vocab_size=1500, special_tokens=["<|startoftext|>", "<|endoftext|>"], end_of_word_suffix="</w>",
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    tok.post_processor = processors.RobertaProcessing(("<|endoftext|>", tok.token_to_id("<|endoftext|>")),
                                                      ("<|startoftext|>", tok.token_to_id("<|startoftext|>")),
                                                      trim_offsets=False, add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens([AddedToken("<mask>", lstrip=True, normalized=False)])
    tok.enable_truncation(77)
    return tok


def llama2(corpus):
    from tokenizers import AddedToken, Tokenizer, decoders, models, normalizers, processors, trainers
    tok = Tokenizer(models.BPE(unk_token="<unk>", byte_fallback=True, fuse_unk=True))
    tok.normalizer = normalizers.Sequence([normalizers.Prepend("\u2581"), normalizers.Replace(" ", "\u2581")])
    trainer = trainers.BpeTrainer(vocab_size=1200, special_tokens=["<unk>", "<s>", "</s>"], limit_alphabet=120,
                                  show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    # The byte tokens sit in the model's vocabulary right after the special ones, as in real files.
    data = json.loads(tok.to_str())
    vocab = data["model"]["vocab"]
    order = sorted(vocab, key=vocab.get)
    specials, rest = order[:3], order[3:]
    byte_tokens = ["<0x%02X>" % b for b in range(256)]
    rest = [t for t in rest if t not in byte_tokens]
    data["model"]["vocab"] = {t: i for i, t in enumerate(specials + byte_tokens + rest)}
    ids = data["model"]["vocab"]
    for added in data["added_tokens"]:
        added["id"] = ids[added["content"]]
    data["post_processor"] = {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {"<s>": {"id": "<s>", "ids": [ids["<s>"]], "tokens": ["<s>"]}},
    }
    data["decoder"] = {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    tok = Tokenizer.from_str(json.dumps(data))
    tok.add_tokens([AddedToken("<tool>", rstrip=True, normalized=False)])
    return tok


LLAMA3_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def llama3(corpus):
    from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, pre_tokenizers, processors, trainers
    tok = Tokenizer(models.BPE(ignore_merges=True))
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(LLAMA3_SPLIT), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    trainer = trainers.BpeTrainer(vocab_size=1500, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    tok.add_special_tokens([AddedToken("<|begin_of_text|>", normalized=False), AddedToken("<|end_of_text|>", normalized=False)])
    bos = tok.token_to_id("<|begin_of_text|>")
    tok.post_processor = processors.Sequence([
        processors.ByteLevel(trim_offsets=False),
        processors.TemplateProcessing(single="<|begin_of_text|> $A", pair="<|begin_of_text|> $A <|begin_of_text|> $B:1",
                                      special_tokens=[("<|begin_of_text|>", bos)]),
    ])
    tok.decoder = decoders.ByteLevel()
    tok.enable_padding(direction="left", pad_id=tok.token_to_id("<|end_of_text|>"), pad_token="<|end_of_text|>",
                       pad_to_multiple_of=8)
    return tok


def t5(corpus, workdir):
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2
    from tokenizers import Tokenizer
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(corpus), model_writer=model, vocab_size=800, model_type="unigram",
                                   normalization_rule_name="nmt_nfkc", pad_id=0, eos_id=1, unk_id=2, bos_id=-1,
                                   character_coverage=0.9995, num_threads=1, minloglevel=2)
    proto = sentencepiece_model_pb2.ModelProto()
    proto.ParseFromString(model.getvalue())
    vocab = [[p.piece, p.score] for p in proto.pieces]
    # As transformers converts T5: the charsmap, blank runs folded, Metaspace, "</s>" appended.
    data = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": 0, "content": "<pad>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 1, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 2, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab, "byte_fallback": False},
    }
    return Tokenizer.from_str(json.dumps(data))


def regex(p):
    return {"Regex": p}


def string(p):
    return {"String": p}


def seq(kind, key, items):
    return {"type": "Sequence", key: items}


# Variants of the trained files: each swaps components or options that the five shapes leave out,
# so that every built option meets the reference on the same corpus.
VARIANTS = {
    "bert_nfd_strip": ("bert", lambda d: d.update(
        normalizer=seq("n", "normalizers", [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"},
                                            {"type": "Strip", "strip_left": True, "strip_right": True}]),
        pre_tokenizer=seq("p", "pretokenizers", [{"type": "WhitespaceSplit"},
                                                 {"type": "Punctuation", "behavior": "Contiguous"},
                                                 {"type": "Digits", "individual_digits": True}]))),
    "bert_nfkc_replace": ("bert", lambda d: d.update(
        normalizer=seq("n", "normalizers", [{"type": "NFKC"}, {"type": "Replace", "pattern": string("e"), "content": "ee"},
                                            {"type": "Replace", "pattern": regex(r"[0-9]+"), "content": "#"}]),
        pre_tokenizer={"type": "Whitespace"})),
    "bert_nfkd_merged": ("bert", lambda d: d.update(
        normalizer={"type": "NFKD"},
        pre_tokenizer=seq("p", "pretokenizers", [
            {"type": "Split", "pattern": string(" "), "behavior": "MergedWithPrevious", "invert": False},
            {"type": "Digits", "individual_digits": False}]))),
    "bert_split_next_invert": ("bert", lambda d: d.update(
        normalizer={"type": "BertNormalizer", "clean_text": False, "handle_chinese_chars": False, "strip_accents": False,
                    "lowercase": False},
        pre_tokenizer={"type": "Split", "pattern": regex(r"\d+|\s"), "behavior": "MergedWithNext", "invert": True})),
    "bert_split_contiguous": ("bert", lambda d: d.update(
        normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": True,
                    "lowercase": False},
        pre_tokenizer={"type": "Split", "pattern": regex(r"(?=x)|[aeiou]"), "behavior": "Contiguous", "invert": False})),
    "bert_metaspace_first": ("bert", lambda d: d.update(
        pre_tokenizer={"type": "Metaspace", "replacement": "_", "prepend_scheme": "first", "split": False},
        decoder=seq("d", "decoders", [{"type": "Metaspace", "replacement": "_", "prepend_scheme": "first", "split": False},
                                      {"type": "Strip", "content": " ", "start": 2, "stop": 0}]))),
    "bert_metaspace_never": ("bert", lambda d: d.update(
        pre_tokenizer={"type": "Metaspace", "replacement": "e", "prepend_scheme": "never", "split": True},
        decoder={"type": "Metaspace", "replacement": "e", "prepend_scheme": "never", "split": True})),
    "bert_short_words": ("bert", lambda d: (d["model"].update(max_input_chars_per_word=5), d.update(
        decoder=seq("d", "decoders", [{"type": "BPEDecoder", "suffix": "##"},
                                      {"type": "Replace", "pattern": regex("a+"), "content": "A"}]),
        post_processor={"type": "TemplateProcessing",
                        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 1}}, {"Sequence": {"id": "A", "type_id": 1}},
                                   {"SpecialToken": {"id": "pair", "type_id": 0}}],
                        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                        "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                           "pair": {"id": "pair", "ids": [3, 3], "tokens": ["[SEP]", "[SEP]"]}}},
        truncation={"direction": "Left", "max_length": 20, "strategy": "LongestFirst", "stride": 3},
        padding={"strategy": {"Fixed": 24}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 1,
                 "pad_type_id": 2, "pad_token": "[UNK]"}))),
    "llama3_added_options": ("llama3", lambda d: d["added_tokens"].extend([
        {"id": 5000, "content": "[NEW]", "single_word": True, "lstrip": True, "rstrip": True, "normalized": True, "special": False},
        {"id": 5001, "content": "<mask>", "single_word": False, "lstrip": True, "rstrip": True, "normalized": False, "special": True},
        {"id": 5002, "content": "ing", "single_word": True, "lstrip": False, "rstrip": False, "normalized": False, "special": False},
    ])),
    "llama3_gpt2_shape": ("llama3", lambda d: d.update(
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        normalizer=seq("n", "normalizers", [{"type": "Replace", "pattern": regex(r"\s+"), "content": " "}]))),
    "clip_merge_strings": ("clip", lambda d: (
        d["model"].update(merges=[" ".join(m) if isinstance(m, list) else m for m in d["model"]["merges"]]),
        d.update(pre_tokenizer=seq("p", "pretokenizers", [{"type": "Punctuation"}, d["pre_tokenizer"]])))),
    "llama2_no_fuse": ("llama2", lambda d: d["model"].update(fuse_unk=False, byte_fallback=False)),
    "t5_byte_fallback": ("t5", lambda d: (d["model"].update(byte_fallback=True),
                                          d["model"]["vocab"].extend([["<0x%02X>" % b, -20.0] for b in range(256)]))),
}


def prefixed_bpe(corpus):
    """BPE with a continuing-subword prefix, as some WordPiece-like checkpoints use."""
    from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE(unk_token="[UNK]", continuing_subword_prefix="##", fuse_unk=True))
    tok.normalizer = normalizers.Lowercase()
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    trainer = trainers.BpeTrainer(vocab_size=1000, special_tokens=["[UNK]"], continuing_subword_prefix="##",
                                  limit_alphabet=80, show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    tok.decoder = decoders.WordPiece(prefix="##", cleanup=False)
    return tok


def main():
    base = sys.argv[1]
    digest = hashlib.sha256(open(__file__, "rb").read()).hexdigest()[:16]
    out = os.path.join(base, digest)
    if os.path.exists(os.path.join(out, "complete")):
        print(out)
        return
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(dir=base)
    rng = random.Random(20261217)
    corpus = make_training_corpus(rng)
    hard = make_hard_corpus(rng)
    with open(os.path.join(work, "hard.json"), "w", encoding="utf-8") as f:
        json.dump(hard, f, ensure_ascii=False)
    makers = {"bert": bert, "clip": clip, "llama2": llama2, "llama3": llama3, "t5": lambda c: t5(c, work)}
    for name in SHAPES:
        makers[name](corpus).save(os.path.join(work, name + ".json"))
    prefixed_bpe(corpus).save(os.path.join(work, "variant_bpe_prefix.json"))
    from tokenizers import Tokenizer
    for name, (base, change) in VARIANTS.items():
        data = json.load(open(os.path.join(work, base + ".json"), encoding="utf-8"))
        change(data)
        text = json.dumps(data, ensure_ascii=False)
        Tokenizer.from_str(text)  # the reference must accept it
        with open(os.path.join(work, "variant_" + name + ".json"), "w", encoding="utf-8") as f:
            f.write(text)  # as written, not as the library would write it again (merges as "a b")
    open(os.path.join(work, "complete"), "w").close()
    if os.path.exists(out):  # another run finished first
        import shutil
        shutil.rmtree(work)
    else:
        os.rename(work, out)
    print(out)


if __name__ == "__main__":
    main()
