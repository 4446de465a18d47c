"""The napari widget that follows a run, contributed through ``napari.yaml``.

Pick the run's folder and press Follow: the frames already there and every
frame that lands after them make one image layer, a stack that grows with a
frame slider. The slider stays on the newest frame unless it has been moved
away from it. The folder is watched and frames are read off the GUI thread;
Stop (or closing the widget) stops the watcher.
"""

from __future__ import annotations

import os
import threading
from typing import Any

import numpy as np
from qtpy.QtCore import QTimer
from qtpy.QtWidgets import QFileDialog, QHBoxLayout, QLabel, QLineEdit, QPushButton, QVBoxLayout, QWidget

from ._napari import contrast_limits
from .live import _folder_and_pattern, follow_frames

#: The layer is redrawn at most this often (milliseconds), however fast frames land.
REFRESH_MS = 50


class GrowingFrames:
    """Frames in one array whose room doubles as they come; ``view`` is the
    (frames, height, width) stack of those appended so far."""

    def __init__(self, first: np.ndarray) -> None:
        self.buffer = np.empty((16, *first.shape), dtype=first.dtype)
        self.count = 0
        self.append(first)

    def append(self, image: np.ndarray) -> bool:
        """Appends a frame of the first one's shape; False for another shape."""
        if image.shape != self.buffer.shape[1:]:
            return False
        if self.count == len(self.buffer):
            bigger = np.empty((2 * len(self.buffer), *self.buffer.shape[1:]), dtype=self.buffer.dtype)
            bigger[:self.count] = self.buffer
            self.buffer = bigger
        self.buffer[self.count] = image
        self.count += 1
        return True

    @property
    def view(self) -> np.ndarray:
        return self.buffer[:self.count]


class FollowWidget(QWidget):
    def __init__(self, napari_viewer: Any) -> None:
        super().__init__()
        self.viewer = napari_viewer
        self.folder = QLineEdit()
        self.folder.setPlaceholderText("the run's folder")
        browse = QPushButton("Browse…")
        browse.clicked.connect(self._browse)
        self.button = QPushButton("Follow")
        self.button.clicked.connect(self._toggle)
        self.status = QLabel("")
        self.status.setWordWrap(True)
        row = QHBoxLayout()
        row.addWidget(self.folder)
        row.addWidget(browse)
        column = QVBoxLayout(self)
        column.addLayout(row)
        column.addWidget(self.button)
        column.addWidget(self.status)
        column.addStretch()

        self.layer: Any = None
        self.frames: GrowingFrames | None = None
        self.paths: list[str] = []
        self.shown = 0
        self.worker: Any = None
        # The stop event of the current follower, in a box that outlives the
        # widget's Python side, so destroying the widget still reaches it.
        self._stop_box = [threading.Event()]
        self._refresh = QTimer(self)
        self._refresh.setSingleShot(True)
        self._refresh.setInterval(REFRESH_MS)
        self._refresh.timeout.connect(self._show)
        box = self._stop_box
        self.destroyed.connect(lambda *_: box[0].set())

    @property
    def following(self) -> bool:
        return self.worker is not None

    def _browse(self) -> None:
        folder = QFileDialog.getExistingDirectory(self, "The run's folder", self.folder.text())
        if folder:
            self.folder.setText(folder)

    def _toggle(self) -> None:
        if self.following:
            self.stop()
        else:
            self.start(self.folder.text())

    def start(self, folder: str) -> None:
        """Follows ``folder`` (or a pattern such as ``run/frame_*.zeb``) into a new layer."""
        from napari.qt.threading import create_worker

        self.stop()
        try:
            where, pattern = _folder_and_pattern(folder)
        except (OSError, ValueError) as error:
            self.status.setText(str(error))
            return
        self.folder.setText(folder)
        self.layer, self.frames, self.paths, self.shown = None, None, [], 0
        self._stop_box[0] = stop = threading.Event()
        self.worker = create_worker(follow_frames, where, pattern, timeout=None, count=None, stale=30.0,
                                    errors="skip", poll=None, stop=stop, _start_thread=False)
        self.worker.yielded.connect(self._landed)
        self.worker.warned.connect(lambda warning: self.status.setText(str(warning[0])))
        self.worker.errored.connect(lambda error: self.status.setText(f"stopped: {error}"))
        worker = self.worker
        worker.finished.connect(lambda: self._finished(worker))
        self.button.setText("Stop")
        self.status.setText(f"following {folder}")
        self.worker.start()

    def stop(self) -> None:
        """Stops the watcher; the layer keeps the frames shown so far."""
        self._stop_box[0].set()
        if self.worker is not None:
            self.worker.quit()
            self.worker = None
        self._show()
        self.button.setText("Follow")

    def closeEvent(self, event: Any) -> None:
        self.stop()
        super().closeEvent(event)

    def _finished(self, worker: Any) -> None:
        if worker is self.worker:
            self.worker = None
            self.button.setText("Follow")

    def _landed(self, frame: tuple[str, dict[str, int], np.ndarray]) -> None:
        path, header, image = frame
        if self.frames is None:
            self.frames = GrowingFrames(image)
        elif not self.frames.append(image):
            self.status.setText(f"{path}: {image.shape[1]} x {image.shape[0]} pixels, unlike the run's "
                                f"earlier frames; not shown")
            return
        self.paths.append(path)
        if not self._refresh.isActive():
            self._refresh.start()

    def _show(self) -> None:
        """Puts the frames that landed since the last time into the layer."""
        if self.frames is None or self.frames.count == self.shown:
            return
        stack = self.frames.view
        name = os.path.basename(os.path.normpath(self.folder.text())) or "run"
        if self.layer is None or self.layer not in self.viewer.layers:
            self.layer = self.viewer.add_image(stack, name=name, contrast_limits=contrast_limits(stack[0]),
                                               metadata={"paths": self.paths})
            newest = True
        else:
            # At the newest frame (or before any was shown): keep to the newest.
            newest = self.viewer.dims.current_step[0] >= self.shown - 1
            self.layer.data = stack
        self.shown = len(stack)
        if newest:
            self.viewer.dims.set_current_step(0, self.shown - 1)
        self.status.setText(f"{self.shown} frames; newest {os.path.basename(self.paths[-1])}")
