"""``python -m qeldo``: the ``qeldo`` command, for when its console script is not on the PATH."""

import sys

from qeldo._cli import main

if __name__ == "__main__":
    sys.exit(main())
