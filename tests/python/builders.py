"""Record builders of the test suites: the package's sample builders."""
from dosxattr_cli.samples import (  # noqa: F401
    DOSINFO, LISTS, make_container, make_ea, make_eas, make_hashed_ntacl,
    make_info, make_list, make_sd, make_stream, record)
