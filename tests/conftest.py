import pathlib
import sys

# Shared test helpers (fixtures made at test time) live in tests/fixtures.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
