import sys

from dosxattr_cli.cli import main

sys.exit(main())
