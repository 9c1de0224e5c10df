"""64 JPEGs of 1 to 4 megapixels and a random CLIP of ViT-B/32's shape; then images per second from
JPEG bytes to normalised vectors, ours (argv[1]) against PIL's decoding, the same fill-resize and
centre crop in PIL, and CLIPModel.get_image_features under torch.inference_mode() on the same
weights and thread count (torch.set_num_threads and OPENBLAS_NUM_THREADS)."""
import io
import os
import subprocess
import sys
import time

# Debian's torch multiplies through the generic BLAS, OpenBLAS here, whose own pool of one thread per
# CPU would spin against torch's threads (see bench/llama_generate_peer.py): OpenBLAS gets the same
# budget, read once when numpy or torch loads it, and our side is started without the setting.
os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[3]
import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402
from transformers import CLIPConfig, CLIPModel  # noqa: E402

del os.environ["OPENBLAS_NUM_THREADS"]

BENCH, OUT, THREADS = sys.argv[1], sys.argv[2], int(sys.argv[3])
SIZE = 224
images_dir = os.path.join(OUT, "images")
os.makedirs(images_dir, exist_ok=True)

rng = np.random.default_rng(0)
for i in range(64):
    pixels = int(rng.integers(1_000_000, 4_000_001))
    aspect = float(rng.uniform(0.5, 2.0))
    w = max(1, int(round((pixels * aspect) ** 0.5)))
    h = max(1, pixels // w)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([(x * 255 // w), (y * 255 // h), ((x + y) * 255 // (w + h))], -1)
    noise = rng.integers(-20, 21, size=(h, w, 3))
    Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8)).save(
        os.path.join(images_dir, f"{i:02d}.jpg"), quality=90)

torch.manual_seed(0)
model = CLIPModel(CLIPConfig(projection_dim=512)).eval()
model.save_pretrained(OUT, safe_serialization=True)
torch.set_num_threads(THREADS)


def preprocess(data):
    im = Image.open(io.BytesIO(data)).convert("RGB")
    w, h = im.size
    s = max(SIZE / w, SIZE / h)
    nw, nh = max(1, round(w * s)), max(1, round(h * s))
    x0, y0 = (nw - SIZE) // 2, (nh - SIZE) // 2
    im = im.resize((nw, nh), Image.BILINEAR).crop((x0, y0, x0 + SIZE, y0 + SIZE))
    return torch.from_numpy(np.asarray(im).astype(np.float32).transpose(2, 0, 1) * (2 / 255) - 1)


files = [open(os.path.join(images_dir, n), "rb").read() for n in sorted(os.listdir(images_dir))]
with torch.inference_mode():
    model.get_image_features(pixel_values=preprocess(files[0])[None])  # warm-up
    start = time.perf_counter()
    batch = torch.stack([preprocess(f) for f in files])
    out = model.get_image_features(pixel_values=batch)
    out = out if torch.is_tensor(out) else out.pooler_output
    torch.nn.functional.normalize(out, dim=1)
    theirs = len(files) / (time.perf_counter() - start)



def run_ours(fused):
    env = dict(os.environ, OVRA_BENCH_FUSED="1" if fused else "0")
    return subprocess.run([BENCH, OUT, images_dir, str(THREADS)], check=True, capture_output=True, text=True,
                          env=env).stdout.split()


count, seconds, _ = run_ours(False)
print(f"ours with ggml's own operations {int(count) / float(seconds):.2f} images/s")
count, seconds, preprocessing = run_ours(True)
ours = int(count) / float(seconds)
print(f"{len(files)} JPEGs of 1-4 MP at {THREADS} threads: ours {ours:.2f} images/s, PIL+torch {theirs:.2f} images/s")
print(f"preprocessing (decode, resize, crop) is {100 * float(preprocessing) / float(seconds):.0f}% of our time")
print(f"ratio {ours / theirs:.2f} (target 1.5)")
