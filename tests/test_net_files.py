"""Request and response files: exact bytes, replacement in one step, one writer per path, and every
failure reported."""

import os
import stat
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize("data", [b"", b'{"a": [1, 2]}\n', b"line\r\nfeed\n\x00\x01\xff" * 1000])
def test_bytes_written_exactly_and_replaced(testing, tmp_path, data):
    path = tmp_path / "request.json"
    path.write_bytes(b"older and longer content " * 100)
    testing.write_string_to_file(str(path), data)
    assert path.read_bytes() == data
    testing.write_json_to_file(str(tmp_path / "new.json"), '{"k":"\u00e9\\n"}\n')
    assert (tmp_path / "new.json").read_bytes() == '{"k":"\u00e9\\n"}\n'.encode()
    assert sorted(os.listdir(tmp_path)) == ["new.json", "request.json"]  # no temporary file left


def test_existing_file_keeps_its_mode_and_links_their_target(testing, tmp_path):
    target = tmp_path / "real.bin"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    testing.write_string_to_file(str(link), b"new")
    assert link.is_symlink() and target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.mark.parametrize("where,reason", [("missing/dir/out.json", "No such file or directory"),
                                          (".", "Is a directory")])
def test_unwritable_paths_fail_and_create_nothing(testing, tmp_path, where, reason):
    path = tmp_path / where
    with pytest.raises(RuntimeError, match=f"^cannot write file '{path}': {reason}$"):
        testing.write_string_to_file(str(path), b"data")
    assert os.listdir(tmp_path) == []


def test_full_device_is_reported(testing):
    with pytest.raises(RuntimeError, match="^cannot write file '/dev/full': No space left on device$"):
        testing.write_string_to_file("/dev/full", b"x" * 100000)
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)  # written in place, never replaced


def test_failed_write_leaves_the_old_file(testing, tmp_path):
    # A file size limit makes the write fail part-way, as a full disk would.
    path = tmp_path / "response.json"
    path.write_bytes(b"previous answer")
    script = textwrap.dedent(f"""
        import resource, signal
        import _zandrel_testing as t
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
        try:
            t.write_string_to_file({str(path)!r}, b"y" * 1000000)
            print("no error")
        except RuntimeError as e:
            print(e)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(testing.__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == f"cannot write file '{path}': File too large"
    assert path.read_bytes() == b"previous answer"
    assert os.listdir(tmp_path) == ["response.json"]


def test_parallel_writers_of_one_path_never_interleave(testing, tmp_path):
    path = tmp_path / "shared.json"
    payloads = [bytes([ord("a") + i]) * (3 << 20) for i in range(8)]
    assert testing.write_string_to_file_from_threads(str(path), payloads) == ["ok"] * 8
    assert path.read_bytes() in payloads
    assert os.listdir(tmp_path) == ["shared.json"]
