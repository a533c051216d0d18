"""Matrix modelling objects, tuple-keyed containers and solver attribute access."""
