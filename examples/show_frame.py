"""Shows a zeb frame: prints its header and statistics, saves a PNG preview.

    python examples/show_frame.py FRAME.zeb [PREVIEW.png]

Detector frames span several decades, so the preview uses a log colour scale.
"""

import pathlib
import sys

import libzeb
from zebfile.export import save_preview


def main(frame: str, preview: str | None = None) -> None:
    header, pixels = libzeb.zebreader(frame)
    image = pixels.reshape(header["height"], header["width"])
    print(f"{frame}")
    for key, value in header.items():
        print(f"  {key:16} {value}")
    print(f"  shape            {image.shape}  {image.dtype}")
    if image.size:
        print(f"  min / max / mean {image.min()} / {image.max()} / {image.mean():.3f}")

    out = pathlib.Path(preview or pathlib.Path("out") / (pathlib.Path(frame).stem + ".png"))
    out.parent.mkdir(parents=True, exist_ok=True)
    save_preview(out, image, title=pathlib.Path(frame).name)  # matplotlib, log colour scale
    print(f"  preview          {out}")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
