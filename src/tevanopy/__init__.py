# The package's pure-Python files: the stand-ins' Python parts (_coreimpl, _modelimpl, _utilimpl) and _tvx.
# They import the standard library and the package's own modules only (numpy and scipy on first use).
"""Matrix modelling objects, tuple-keyed containers and solver attribute access."""
