"""``python -m zebfile``: the ``zeb`` command."""

import sys

from .cli import main

sys.exit(main())
