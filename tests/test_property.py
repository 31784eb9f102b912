"""Property records of the client settings, through a small owner in the test extension."""
import datetime
import pathlib

import pytest

SETTINGS = [
    ("url", "https://other.test/api"),
    ("token", "abc"),
    ("write_request_data", pathlib.Path("/tmp/request.json")),
    ("schedule", [1.0, 2.5, -3.0]),
    ("steps", 3),
    ("num_reads", 4_000_000_000),
    ("seed", -(2**40)),
    ("dt", 0.5),
    ("timeout", datetime.timedelta(seconds=5)),
    ("time_limit", datetime.timedelta(milliseconds=250)),
    ("verbose", True),
    ("fast", False),
]
OPTIONAL = [name for name, _ in SETTINGS if name not in ("url", "verbose")]


@pytest.fixture
def owner(testing):
    return testing.SettingsOwner()


@pytest.mark.parametrize("name, value", SETTINGS)
def test_set_then_get(owner, name, value):
    setattr(owner, name, value)
    assert getattr(owner, name) == value


@pytest.mark.parametrize("name", OPTIONAL)
def test_none_empties_optional(owner, name):
    setattr(owner, name, dict(SETTINGS)[name])
    setattr(owner, name, None)
    assert getattr(owner, name) is None
    setattr(owner, name, None)
    assert getattr(owner, name) is None


def test_initial_values(owner):
    assert owner.url == "https://service.test"
    assert owner.verbose is False
    assert all(getattr(owner, name) is None for name in OPTIONAL)


def test_text_set_to_itself_is_unchanged(owner):
    owner.url = "https://kept.test"
    owner.reassign_url()
    assert owner.url == "https://kept.test"


class TestSetHook:
    def test_called_once_per_set(self, owner):
        owner.steps = 4
        assert owner.steps_hook_calls == 1
        owner.steps = None
        assert owner.steps is None
        assert owner.steps_hook_calls == 2

    def test_refused_value_keeps_old_one(self, owner):
        owner.steps = 7
        with pytest.raises(ValueError, match="^steps must be positive$"):
            owner.steps = 0
        assert owner.steps == 7
        assert owner.steps_hook_calls == 2


def test_get_hook_overrides_target(owner):
    assert owner.stored_library_path is None
    assert owner.library_path == "/opt/lib/default.so"
    owner.library_path = "/usr/lib/custom.so"
    assert owner.library_path == owner.stored_library_path == "/usr/lib/custom.so"
    owner.library_path = None
    assert owner.stored_library_path is None
    assert owner.library_path == "/opt/lib/default.so"


class TestCopiedOwner:
    """Records of a copy or a moved-to owner act on that owner only."""

    @pytest.mark.parametrize("make", ["copy", "moved", "assign_from"])
    def test_writes_stay_in_own_object(self, testing, make):
        source = testing.SettingsOwner()
        source.steps = 1
        source.token = "source"
        if make == "assign_from":
            other = testing.SettingsOwner()
            other.assign_from(source)
        else:
            other = getattr(source, make)()
        calls = other.steps_hook_calls
        other.steps = 5
        other.token = "copy"
        other.library_path = "/copy.so"
        assert (other.steps, other.token, other.library_path) == (5, "copy", "/copy.so")
        assert other.steps_hook_calls == calls + 1
        if make != "moved":
            assert (source.steps, source.token, source.library_path) == (1, "source", "/opt/lib/default.so")
            assert source.steps_hook_calls == 1

    def test_copy_keeps_values_and_hooks(self, owner):
        owner.steps = 2
        owner.schedule = [0.5]
        copy = owner.copy()
        assert (copy.steps, copy.schedule) == (2, [0.5])
        with pytest.raises(ValueError, match="steps must be positive"):
            copy.steps = -1
        assert copy.steps == 2
        owner.steps = 9
        assert copy.steps == 2
