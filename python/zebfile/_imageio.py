"""Registers the imageio plugin with imageio, without importing imageio.

imageio picks a plugin for a file by its extension from the registry in
``imageio.config`` (``known_plugins`` and ``known_extensions``), which
names each plugin's module and class and imports it only when used. This
module adds ``.zeb`` there: at once when imageio is loaded already, else
the moment ``imageio.config`` finishes loading, so that the order of
``import zebfile`` and ``import imageio`` does not matter and a program
that never uses imageio never loads it.
"""

from __future__ import annotations

import importlib.abc
import importlib.machinery
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import Any

#: The name imageio knows the plugin by (``plugin="zebfile"``).
NAME = "zebfile"


def register(config: Any) -> None:
    """Adds the plugin and the .zeb extension to imageio's registry (once)."""
    if NAME in config.known_plugins:
        return
    config.known_plugins[NAME] = config.PluginConfig(
        name=NAME, class_name="ZebPlugin", module_name="zebfile.imageio_plugin")
    config.known_extensions.setdefault(".zeb", []).append(config.FileExtension(
        extension=".zeb", priority=[NAME], name="zeb", description="zeb detector frame: one 2-D int32 image"))


class _RegisterOnLoad(importlib.abc.MetaPathFinder):
    """Finds ``imageio.config`` as the path finder would, and registers
    the plugin right after the module has run."""

    def find_spec(self, name: str, path: Sequence[str] | None = None,
                  target: ModuleType | None = None) -> importlib.machinery.ModuleSpec | None:
        if name != "imageio.config":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is None or spec.loader is None:
            return None  # found some other way: left to the finders after this one
        # Once: imageio.config is loaded once. Removing this finder while the
        # import system walks the list is safe because a spec is returned,
        # which ends the walk.
        sys.meta_path.remove(self)
        run = spec.loader.exec_module

        def exec_module(module: ModuleType) -> None:
            run(module)
            register(module)

        spec.loader.exec_module = exec_module  # type: ignore[method-assign]
        return spec


def install() -> None:
    config = sys.modules.get("imageio.config")
    if config is not None:
        register(config)
    elif not any(isinstance(finder, _RegisterOnLoad) for finder in sys.meta_path):
        sys.meta_path.insert(0, _RegisterOnLoad())
