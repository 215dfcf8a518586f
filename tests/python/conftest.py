import sys
from pathlib import Path

# The helper module beside the tests, whatever directory pytest starts from.
sys.path.insert(0, str(Path(__file__).parent))
