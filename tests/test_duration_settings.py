"""Client settings that take a duration read a datetime.timedelta of any size without wrapping
around in 64 bits (timedelta.max holds about 8.64e19 microseconds)."""
import datetime
import re

import pytest

import zandrel as z

# 2**64 microseconds and 5 seconds: read as 5 seconds when counted in 64 bits.
LONG = datetime.timedelta(microseconds=2**64 + 5_000_000)


@pytest.mark.parametrize("cls, name, resolution", [
    (z.GurobiClient, "time_limit", datetime.timedelta(milliseconds=10)),
    (z.GurobiClient, "tune_time_limit", datetime.timedelta(milliseconds=10)),
    (z.ToshibaSQBM2Client, "timeout", datetime.timedelta(seconds=1)),
    (z.NECVA2Client, "timeout", datetime.timedelta(seconds=1)),
    (z.KelvorthClient, "timeout", datetime.timedelta(milliseconds=1)),
])
def test_long_duration_is_kept(cls, name, resolution):
    parameters = cls().parameters
    setattr(parameters, name, LONG)
    assert abs(getattr(parameters, name) - LONG) < resolution
    setattr(parameters, name, datetime.timedelta.max)
    assert datetime.timedelta.max - getattr(parameters, name) < datetime.timedelta(seconds=1)


@pytest.mark.parametrize("cls, name, values, message", [
    (z.ToshibaSQBM2Client, "timeout", [-LONG, datetime.timedelta.min], "timeout must be > 0"),
    (z.ToshibaSQBM2Client, "maxwait", [LONG, datetime.timedelta.max], "maxwait must be in (0, 100000000]"),
    (z.KelvorthClient, "timeout", [-LONG, datetime.timedelta.min], "timeout must be >= 0"),
    (z.FujitsuDA4Client, "time_limit_sec", [LONG, datetime.timedelta.max], "time_limit_sec must be in [1, 3600]"),
])
def test_long_duration_out_of_range(cls, name, values, message):
    parameters = cls().parameters
    for value in values:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            setattr(parameters, name, value)
