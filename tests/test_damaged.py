"""Cut and corrupted files never crash the interpreter."""

import ast
import pathlib
import subprocess
import sys


def test_damaged_files_raise_or_return_consistent_results(tmp_path):
    sweep = pathlib.Path(__file__).with_name("damage_sweep.py")
    result = subprocess.run([sys.executable, str(sweep), str(tmp_path)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    tally = ast.literal_eval(result.stdout)
    # The sweep reached both outcomes, and the damaged sizes hit each error kind.
    assert tally["returned"] > 100 and tally["ValueError"] > 100
    assert tally.get("MemoryError", 0) > 0
