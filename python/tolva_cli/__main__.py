import sys

from tolva_cli import main

sys.exit(main())
