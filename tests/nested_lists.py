"""Flattening of the nested lists that PolyArray.to_list returns."""


def flat(obj):
    """The leaves of nested lists in row-major order (a lone leaf gives a one-item list)."""
    if isinstance(obj, list):
        return [p for item in obj for p in flat(item)]
    return [obj]
