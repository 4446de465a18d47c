"""Maximum projection of a run of zeb frames on a local dask.distributed
cluster, saved as a PNG.

    python examples/cluster_projection.py FRAMES OUTPUT.png [--workers N]

FRAMES is a folder (its *.zeb files) or a quoted glob pattern. The frames
become a lazy stack, one chunk per frame; the cluster's worker processes
each decode their frames and reduce them, and only the projection comes
back. The same code runs on a real cluster given its scheduler's address
(distributed.Client("tcp://...")), as long as its workers see the files.
"""

import argparse
import os

import matplotlib.image
import numpy as np
from distributed import Client, LocalCluster

import zebfile


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("frames")
    parser.add_argument("output")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    stack = zebfile.lazy_stack(args.frames)
    with LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster):
        projection = stack.max(axis=0).compute()

    # Detector frames span several decades: show them on a log scale.
    shown = np.log10(np.clip(projection, 1, None).astype(np.float64))
    folder, name = os.path.split(os.path.abspath(args.output))
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp.png")
    try:
        matplotlib.image.imsave(temporary, shown, cmap="magma")
        os.replace(temporary, args.output)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    print(f"{args.output}: maximum of {stack.shape[0]} frames of {stack.shape[2]} x {stack.shape[1]}, "
          f"values {projection.min()} .. {projection.max()}")


if __name__ == "__main__":
    main()
